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

// Polls `done` every few milliseconds until it holds or `within` has passed.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds within = waitLimit) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace testsupport
