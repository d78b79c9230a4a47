/*
 * Asks glibc to return free heap memory to the system; elsewhere does nothing.
 */
#include "free_memory.hpp"

#include <malloc.h>

namespace testbed {

void returnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace testbed
