#include "fanout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"

namespace log = platform::log;

void CompletionCounter::add() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void CompletionCounter::markFinished() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) zero_.notify_all();
}

void CompletionCounter::waitForZero() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

boost::asio::awaitable<void> worker(const Client& client, const platform::Cancel& cancel, CompletionCounter& counter) {
  struct MarkFinished {
    CompletionCounter& counter;
    ~MarkFinished() { counter.markFinished(); }
  } markFinished{counter};
  platform::Error error = co_await client.makeRequest(cancel);
  if (error) log::line(error);
}

boost::asio::awaitable<void> interruptWatcher(boost::asio::signal_set& interrupts, platform::Cancel cancel) {
  co_await interrupts.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  cancel.fire();
}
