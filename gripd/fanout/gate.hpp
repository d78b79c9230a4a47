#pragma once

// Lets at most a fixed number of coroutines through at once; the others wait
// in arrival order. It bounds the connections to the origin that are open at
// the same time, so that a burst of thousands of new streams cannot use up
// the process's file descriptors.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <functional>

namespace gripd {

class Gate {
 public:
  explicit Gate(int capacity) : free_(capacity) {}

  // Holds a place from enter() until it is destroyed.
  class Pass {
   public:
    explicit Pass(Gate& gate) : gate_(gate) {}
    ~Pass() { gate_.leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    Gate& gate_;
  };

  boost::asio::awaitable<void> enter();

  // Runs `fn` each time the queue empties after `burst` or more waited in it
  // since it was last empty.
  void afterBurst(std::size_t burst, std::function<void()> fn) {
    burst_ = burst;
    afterBurst_ = std::move(fn);
  }

 private:
  void leave();

  int free_;
  std::size_t queuedSinceEmpty_ = 0;
  std::size_t burst_ = 0;
  std::function<void()> afterBurst_;
  // Each waiter's own timer, cancelled when a place is handed to it.
  std::deque<boost::asio::steady_timer*> waiting_;
};

}  // namespace gripd
