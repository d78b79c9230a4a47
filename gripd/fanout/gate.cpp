#include "gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gripd {

namespace asio = boost::asio;

asio::awaitable<void> Gate::enter() {
  if (free_ > 0) {
    --free_;
    co_return;
  }
  asio::steady_timer turn(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  waiting_.push_back(&turn);
  ++queuedSinceEmpty_;
  co_await turn.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A leaving place goes straight to the first waiter, so that a newcomer can
// never overtake the queue.
void Gate::leave() {
  if (waiting_.empty()) {
    ++free_;
    return;
  }
  waiting_.front()->cancel();
  waiting_.pop_front();
  if (!waiting_.empty()) return;
  if (afterBurst_ && queuedSinceEmpty_ >= burst_) afterBurst_();
  queuedSinceEmpty_ = 0;
}

}  // namespace gripd
