#include "platform/core/deadline.hpp"

#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <optional>

#include "platform/core/context_service.hpp"

namespace platform {

namespace asio = boost::asio;

// The deadlines of one execution context, earliest first, and the timer that
// waits for the earliest. The timer is made with the first deadline, from its
// executor, and goes away when the context shuts down.
class DeadlineQueue : public ContextService<DeadlineQueue> {
 public:
  using ContextService::ContextService;

  void add(Deadline& deadline, const asio::any_io_executor& executor, Deadline::Clock::time_point at) {
    std::lock_guard lock(mutex_);
    deadline.entry_ = entries_.emplace(at, &deadline);
    if (!timer_) timer_.emplace(executor);
    if (!armed_ || at < armedFor_) arm(at);
  }

  // A deadline that goes before it passes leaves the timer as it is while
  // others wait (when it fires for nothing, it is set for the earliest one
  // left); the last one stops it, so that an idle context has nothing to run.
  void remove(Deadline& deadline) {
    std::lock_guard lock(mutex_);
    if (deadline.passed_) return;
    entries_.erase(deadline.entry_);
    if (entries_.empty() && armed_) {
      armed_ = false;
      timer_->cancel();
    }
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    armed_ = false;
    timer_.reset();
  }

  void arm(Deadline::Clock::time_point at) {
    armed_ = true;
    armedFor_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this, at](const boost::system::error_code& ec) {
      if (!ec) expire(at);
    });
  }

  void expire(Deadline::Clock::time_point at) {
    std::lock_guard lock(mutex_);
    // A wait replaced by an earlier one may still complete before its
    // cancellation is seen; only the latest wait counts.
    if (!armed_ || at != armedFor_ || !timer_) return;
    armed_ = false;
    auto now = Deadline::Clock::now();
    while (!entries_.empty() && entries_.begin()->first <= now) {
      Deadline* due = entries_.begin()->second;
      entries_.erase(entries_.begin());
      due->passed_ = true;
      due->onExpiry_();
    }
    if (!entries_.empty()) arm(entries_.begin()->first);
  }

  std::mutex mutex_;
  std::multimap<Deadline::Clock::time_point, Deadline*> entries_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  Deadline::Clock::time_point armedFor_;
};

Deadline::Deadline(const asio::any_io_executor& executor, Clock::duration after, std::function<void()> onExpiry)
    : Deadline(executor, Clock::now() + after, std::move(onExpiry)) {}

Deadline::Deadline(const asio::any_io_executor& executor, Clock::time_point at, std::function<void()> onExpiry)
    : queue_(&DeadlineQueue::of(executor)), onExpiry_(std::move(onExpiry)) {
  queue_->add(*this, executor, at);
}

// The queue is a service of the context, so it outlives every deadline there.
Deadline::~Deadline() { queue_->remove(*this); }

}  // namespace platform
