/*
 * Lifts the soft open-file limit to the hard one; on failure the limit stays unchanged.
 */
#include "platform/core/limits.hpp"

#include <sys/resource.h>

namespace platform {

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform
