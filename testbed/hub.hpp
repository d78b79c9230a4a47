#pragma once

// Channels and their subscribers. Publishing only appends to each subscriber's
// queue, so a subscriber that reads slowly never holds up the others; a queue
// that grows past its bound marks its subscriber overflowed instead.
// Everything here runs on the one thread of the intermediary's io_context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hold.hpp"
#include "publish.hpp"

namespace testbed {

// One held request: the holder (the connection's handler) takes what the
// hub queued for it, in the order it was queued.
class Subscriber {
 public:
  Subscriber(boost::asio::any_io_executor executor, HoldMode mode, std::size_t limit);

  HoldMode mode() const { return mode_; }
  std::uint64_t number() const { return number_; }

  // Hub side: queues the item, or marks the subscriber overflowed when the
  // queue would pass its bound; an overflowed subscriber takes nothing more.
  // Items of one publish request (`batch`) are judged against what was queued
  // before that request: a subscriber that keeps up takes a request of many
  // items at once, as it cannot drain between them.
  void push(std::shared_ptr<const Item> item, std::uint64_t batch);
  // Wakes the holder for good: its caller has gone.
  void endWait();
  // Runs once when the subscriber overflows, so that a holder blocked in a
  // write to its caller can be cut off.
  void onOverflow(std::function<void()> fn) { onOverflow_ = std::move(fn); }

  // Holder side. Waits until something is queued, the subscriber overflowed or
  // was ended, or `timeout` passed (duration::max() waits without limit);
  // true unless it was the timeout.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration timeout);
  std::shared_ptr<const Item> pop();
  bool overflowed() const { return overflowed_; }
  bool ended() const { return ended_; }
  std::size_t queuedBytes() const { return queuedBytes_; }

 private:
  friend class Hub;
  // What a queued item costs against the bound: its payload for this mode,
  // plus a fixed share so that empty contents cannot pile up without limit.
  std::size_t cost(const Item& item) const;

  HoldMode mode_;
  std::size_t limit_;
  std::uint64_t number_ = 0;
  std::vector<std::string> channels_;  // set by the hub while subscribed
  std::vector<std::shared_ptr<const Item>> queue_;
  std::size_t head_ = 0;
  std::size_t queuedBytes_ = 0;
  std::uint64_t batch_ = 0;    // the publish request of the last push
  std::size_t backlog_ = 0;    // bytes queued before that request
  bool overflowed_ = false;
  bool ended_ = false;
  boost::asio::steady_timer wake_;
  std::function<void()> onOverflow_;
};

class Hub {
 public:
  // Subscribes to every channel in the list; a channel named twice counts once.
  void subscribe(Subscriber& subscriber, const std::vector<Channel>& channels);
  void unsubscribe(Subscriber& subscriber);

  // Delivers each item, in order, to every subscriber of its channel whose
  // mode the item has a format for. Returns how many subscribers it reached.
  std::size_t publish(std::vector<Item> items);

  std::size_t subscriberCount() const { return subscribers_; }

 private:
  std::uint64_t nextNumber_ = 1;
  std::uint64_t batches_ = 0;
  std::size_t subscribers_ = 0;
  // Ordered by subscription so that every publication reaches subscribers in
  // the same order.
  std::unordered_map<std::string, std::map<std::uint64_t, Subscriber*>> channels_;
};

// Subscription for the life of one held request.
class Subscription {
 public:
  Subscription(Hub& hub, Subscriber& subscriber, const std::vector<Channel>& channels)
      : hub_(hub), subscriber_(subscriber) {
    hub_.subscribe(subscriber_, channels);
  }
  ~Subscription() { hub_.unsubscribe(subscriber_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  Hub& hub_;
  Subscriber& subscriber_;
};

}  // namespace testbed
