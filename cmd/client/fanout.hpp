#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "client.hpp"
#include "platform/cancel.hpp"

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

// Runs one client's stream, logs the error that ended it, if any, and
// always counts the worker as finished last.
boost::asio::awaitable<void> worker(const Client& client, const platform::Cancel& cancel, CompletionCounter& counter);

// Fires `cancel` on the first interrupt; the signal set keeps catching later
// ones, which then have no effect.
boost::asio::awaitable<void> interruptWatcher(boost::asio::signal_set& interrupts, platform::Cancel cancel);
