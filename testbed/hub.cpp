/*
 * Queues published items for held requests and wakes the coroutine holding each one. Publishing
 * appends one shared item to the queue of each matching subscriber and cancels its timer, which
 * ends a wait in progress; the holder then drains the queue with pop. The hub keeps raw pointers,
 * so a subscriber must be unsubscribed before it is destroyed.
 */
#include "hub.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace testbed {

namespace asio = boost::asio;

namespace {

constexpr std::size_t entryOverhead = 64;

}  // namespace

Subscriber::Subscriber(asio::any_io_executor executor, HoldMode mode, std::size_t limit)
    : mode_(mode), limit_(limit), wake_(std::move(executor)) {}

std::size_t Subscriber::cost(const Item& item) const {
  if (mode_ == HoldMode::Stream) return entryOverhead + item.stream->content.size();
  return entryOverhead + item.response->body.size();
}

void Subscriber::push(std::shared_ptr<const Item> item, std::uint64_t batch) {
  if (overflowed_ || ended_) return;
  // The backlog is frozen at a batch's first item. With a limit of 1000 and 300 bytes queued,
  // three items costing 600 each all fit, as each is checked as 900; the next batch then starts
  // from 2100 and overflows.
  if (batch != batch_) {
    batch_ = batch;
    backlog_ = queuedBytes_;
  }
  std::size_t itemCost = cost(*item);
  if (backlog_ + itemCost > limit_) {
    overflowed_ = true;
    queue_.clear();
    head_ = 0;
    queuedBytes_ = 0;
    wake_.cancel();
    if (onOverflow_) onOverflow_();
    return;
  }
  queuedBytes_ += itemCost;
  queue_.push_back(std::move(item));
  wake_.cancel();
}

void Subscriber::endWait() {
  ended_ = true;
  wake_.cancel();
}

asio::awaitable<bool> Subscriber::wait(std::chrono::steady_clock::duration timeout) {
  // Cancelling a timer that nobody waits on leaves no trace, so whatever happened before the wait
  // must be noticed here.
  if (head_ < queue_.size() || overflowed_ || ended_) co_return true;
  // Adding the maximum duration to the current time would overflow, so an endless wait sets an
  // absolute expiry.
  if (timeout == std::chrono::steady_clock::duration::max())
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
  else
    wake_.expires_after(timeout);
  auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  // The timer may expire just as an item arrives, so the state is checked besides the error code.
  co_return ec == asio::error::operation_aborted || head_ < queue_.size() || overflowed_ || ended_;
}

std::shared_ptr<const Item> Subscriber::pop() {
  if (head_ == queue_.size()) return nullptr;
  auto item = std::move(queue_[head_++]);
  queuedBytes_ -= cost(*item);
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  }
  return item;
}

void Hub::subscribe(Subscriber& subscriber, const std::vector<Channel>& channels) {
  subscriber.number_ = nextNumber_++;
  ++subscribers_;
  for (const auto& channel : channels) {
    auto& names = subscriber.channels_;
    if (std::find(names.begin(), names.end(), channel.name) != names.end()) continue;
    names.push_back(channel.name);
    channels_[channel.name].emplace(subscriber.number_, &subscriber);
  }
}

void Hub::unsubscribe(Subscriber& subscriber) {
  for (const auto& name : subscriber.channels_) {
    auto channel = channels_.find(name);
    // The subscriber's list holds just the names it was entered under, so the lookup finds its
    // channel.
    channel->second.erase(subscriber.number_);
    if (channel->second.empty()) channels_.erase(channel);
  }
  subscriber.channels_.clear();
  --subscribers_;
}

std::size_t Hub::publish(std::vector<Item> items) {
  std::size_t reached = 0;
  std::uint64_t batch = ++batches_;
  for (auto& item : items) {
    auto channel = channels_.find(item.channel);
    if (channel == channels_.end()) continue;
    auto shared = std::make_shared<const Item>(std::move(item));
    for (auto& [number, subscriber] : channel->second) {
      bool wanted = subscriber->mode() == HoldMode::Stream ? shared->stream.has_value() : shared->response.has_value();
      if (!wanted) continue;
      subscriber->push(shared, batch);
      ++reached;
    }
  }
  return reached;
}

}  // namespace testbed
