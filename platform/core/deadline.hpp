#pragma once

// Deadlines that run a function when they pass. All deadlines of one
// execution context share one timer and one ordered set: a timer for each
// would cost every one of many thousands of connecting streams a few hundred
// bytes (the timer, its wait operation and its slot in the timer heap).

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <map>

namespace platform {

class DeadlineQueue;

// Runs `onExpiry` once, on the executor's context, when `after` has passed,
// unless the deadline is destroyed first. `onExpiry` runs while the queue is
// locked: it must not create or destroy a deadline.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline(const boost::asio::any_io_executor& executor, Clock::duration after, std::function<void()> onExpiry);
  // The same, for a time named outright: deadlines named from one reading of
  // the clock keep their order however long it takes to set them.
  Deadline(const boost::asio::any_io_executor& executor, Clock::time_point at, std::function<void()> onExpiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  friend class DeadlineQueue;
  DeadlineQueue* queue_;
  bool passed_ = false;  // under the queue's lock
  std::multimap<Clock::time_point, Deadline*>::iterator entry_;
  std::function<void()> onExpiry_;
};

}  // namespace platform
