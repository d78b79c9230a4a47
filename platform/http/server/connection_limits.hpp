#pragma once

#include <chrono>

namespace platform::http {

// How long the server waits on a caller; zero: for as long as it takes, the
// default.
struct ConnectionLimits {
  // From the start of the wait for a request until its header is whole, the
  // wait between two requests of a connection included. A caller that takes
  // longer is disconnected.
  std::chrono::steady_clock::duration header{};
  // From the handler's first read of a request's body until the body is
  // whole. A caller that takes longer has that read fail and is
  // disconnected.
  std::chrono::steady_clock::duration body{};
};

}  // namespace platform::http
