/*
 * Asks glibc to release unused heap memory; elsewhere does nothing.
 */
#include "gripd/fanout/free_memory.hpp"

#include <malloc.h>

namespace gripd {

void returnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace gripd
