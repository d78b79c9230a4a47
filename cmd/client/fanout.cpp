/*
 * Runs each client's stream as a coroutine and counts the unfinished ones, so that a thread can
 * block until the last has ended; an interrupt fires the cancel that the streams watch.
 */
#include "cmd/client/fanout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>

#include "platform/core/log.hpp"
#include "platform/core/task.hpp"

namespace log = platform::log;

// Must come before the matching startWorker, which only ever counts down.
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

// `client`, `cancel` and `counter` are held by reference and must outlive the stream.
void startWorker(const boost::asio::io_context::executor_type& executor, const Client& client,
                 const platform::Cancel& cancel, CompletionCounter& counter) {
  // Whatever a library throws ends this stream alone, with its error line.
  auto finished = [&counter](std::exception_ptr thrown, platform::Error error) {
    if (thrown) error = platform::Error(platform::exceptionText(thrown));
    if (error) log::line(error);
    // Last, so that the error is logged before a waiter can wake.
    counter.markFinished();
  };
  boost::asio::co_spawn(executor, client.readStream(cancel), boost::asio::bind_executor(executor, finished));
}

boost::asio::awaitable<void> interruptWatcher(boost::asio::signal_set& interrupts, platform::Cancel cancel) {
  co_await interrupts.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Also reached when the wait itself fails, as its result is not looked at.
  cancel.fire();
}
