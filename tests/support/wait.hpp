#pragma once

// Waiting for an event in a test: look for it each time something that may
// show it happens, with a generous limit, instead of sleeping for as long as
// the event takes on a fast machine.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// A minute: a sanitizer build on a loaded machine is many times slower than
// a release build on an idle one.
inline constexpr std::chrono::milliseconds waitLimit = std::chrono::seconds(60);

// Writes to the files that programs under test write their output to
// (Process watches its files here): a wait for a line ends as the line is
// written.
class FileWrites {
 public:
  FileWrites() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  void watch(const std::string& path) { inotify_add_watch(fd_, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE); }
  // Returns when a watched file was written, or after `limit`.
  void await(std::chrono::milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return;
    char events[4096];
    while (::read(fd_, events, sizeof events) > 0) {}
  }

 private:
  int fd_;
};

// One for the test process, made at its start, so that a test that counts
// its open descriptors finds this one among them from the first.
inline FileWrites fileWrites;

// The longest waitUntil goes without looking: some events show in nothing
// that signals (another thread's count, a port, another process's open
// descriptors), and are looked for again after this.
inline constexpr std::chrono::milliseconds lookAgainAfter{2};

// Looks at `done` until it holds or `within` has passed: at once, then after
// every write to a watched file, and at least every lookAgainAfter.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds within = waitLimit) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    fileWrites.await(lookAgainAfter);
  }
}

}  // namespace testsupport
