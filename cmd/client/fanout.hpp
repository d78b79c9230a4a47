#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "cmd/client/client.hpp"
#include "platform/core/cancel.hpp"

// The number of started workers that have not finished yet.
class CompletionCounter {
 public:
  void add();
  void markFinished();
  void waitForZero();

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  std::int64_t count_ = 0;
};

// Starts the worker of one client as a task on `executor`: its stream runs
// to the end, the error that ended it, if any, is logged, and then the
// worker is counted as finished. The stream's coroutine is the task itself,
// with the rest as its completion, which saves a frame per stream. The
// completion is bound to the context's own executor: the task's frame then
// keeps the work of a plain pointer where it kept a polymorphic executor,
// for every held stream (bench/client.sh).
void startWorker(const boost::asio::io_context::executor_type& executor, const Client& client,
                 const platform::Cancel& cancel, CompletionCounter& counter);

// Fires `cancel` on the first interrupt; the signal set keeps catching later
// ones, which then have no effect.
boost::asio::awaitable<void> interruptWatcher(boost::asio::signal_set& interrupts, platform::Cancel cancel);
