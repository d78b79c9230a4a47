#pragma once

// Waiting for an event in a test: poll for it with a generous limit instead
// of sleeping for as long as the event takes on a fast machine.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// A minute: a sanitizer build on a loaded machine is many times slower than
// a release build on an idle one.
inline constexpr std::chrono::milliseconds waitLimit = std::chrono::seconds(60);

// How often waitUntil looks: the condition is another process's file, port
// or count, which gives no signal to wait on. Not a guess of how long the
// event takes: the wait ends as soon as it is seen, or at the limit.
inline constexpr std::chrono::milliseconds pollStep{2};

// Polls `done` until it holds or `within` has passed.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds within = waitLimit) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pollStep);
  }
}

}  // namespace testsupport
