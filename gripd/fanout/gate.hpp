#pragma once

// Lets at most a fixed number of callers through at once; the others wait
// in arrival order. It bounds the connections to the origin that are open at
// the same time, so that a burst of thousands of new streams cannot use up
// the process's file descriptors.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <functional>

namespace gripd {

class GateQueues;

class Gate {
 public:
  explicit Gate(int capacity) : free_(capacity) {}
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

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

  // Takes a place when one is free.
  bool tryEnter() {
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  // Waits in the queue until a leaving place is handed over; resumed, or
  // `token`'s handler called, through `executor`. A waiting caller costs its
  // handler in the queue, no frame or timer of the gate's: most of a burst of
  // new streams waits here at once (bench/fanout.sh, peak KiB/stream).
  template <typename Token = boost::asio::use_awaitable_t<>>
  auto wait(const boost::asio::any_io_executor& executor, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void()>(
        [this, executor](boost::asio::any_completion_handler<void()> waiter) { queue(executor, std::move(waiter)); },
        token);
  }
  // Callers waiting for a place now.
  std::size_t waiting() const { return waiting_.size(); }

  // Runs `fn` each time the queue empties after `burst` or more waited in it
  // since it was last empty.
  void afterBurst(std::size_t burst, std::function<void()> fn) {
    burst_ = burst;
    afterBurst_ = std::move(fn);
  }

 private:
  friend class GateQueues;
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> resume;
  };
  void queue(const boost::asio::any_io_executor& executor, boost::asio::any_completion_handler<void()> resume);
  void leave();

  int free_;
  std::size_t queuedSinceEmpty_ = 0;
  std::size_t burst_ = 0;
  std::function<void()> afterBurst_;
  // The waiters' handlers, which nothing else owns; their context's
  // shutdown destroys them (GateQueues), as it does its own operations.
  std::deque<Waiter> waiting_;
  GateQueues* queues_ = nullptr;
};

}  // namespace gripd
