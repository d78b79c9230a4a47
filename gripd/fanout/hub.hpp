#pragma once

// Channels and their subscribers. A publication that finds a subscriber idle
// goes straight to its outlet (the caller's socket), which takes it without
// waiting or refuses it; otherwise, and when refused, it is appended to the
// subscriber's queue for its holder. So a subscriber that reads slowly never
// holds up the others, and a queue that grows past its bound marks its
// subscriber overflowed instead.
// Everything here runs on the one thread of the intermediary's io_context.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gripd/fanout/send_batch.hpp"
#include "gripd/grip/hold_instruction.hpp"
#include "gripd/grip/publish.hpp"
#include "platform/core/deadline.hpp"

namespace gripd {

class Parking;

// What the hub did since it began, for gripd's /metrics.
struct HubCounters {
  std::uint64_t published = 0;    // items handed to publish()
  std::uint64_t deliveries = 0;   // items pushed to a subscriber
  std::uint64_t queueDrops = 0;   // items an overflowed subscriber lost, those it had queued included
  std::uint64_t stalledCuts = 0;  // subscribers cut off as their queue overflowed
};

// Where an idle subscriber's publications go at once, without waking its
// holder: a socket that takes them without waiting or refuses them. The hub
// sends to many outlets' sockets together (SendBatch), so an outlet answers
// in two steps: what to send where, then what became of the item once sent.
class Outlet {
 public:
  enum class Taken {
    Whole,  // nothing more to do
    Part,   // the rest is the holder's to send: it is woken
    None,   // the item is queued for the holder, which is woken
  };
  // The socket and bytes to send for `item` now; or no socket (-1) and what
  // became of the item without a send.
  struct Send {
    int socket = -1;
    std::string_view bytes;
    Taken taken = Taken::None;
  };
  virtual Send prepare(const Item& item) = 0;
  // What became of `item` when the socket of `prepare` took `sent` bytes of
  // it, or failed with `error`.
  virtual Taken sent(const Item& item, std::size_t sent, const boost::system::error_code& error) = 0;

 protected:
  ~Outlet() = default;
};

// One held request: the holder (a held response's handler, or a held
// stream) takes what the hub queued for it, in the order it was queued.
class Subscriber {
 public:
  Subscriber(boost::asio::any_io_executor executor, HoldMode mode, std::size_t limit);
  ~Subscriber();
  Subscriber(Subscriber&& other) = delete;

  HoldMode mode() const { return mode_; }
  std::uint64_t number() const { return number_; }

  // Hub side: hands the item to the outlet's send in `sends` when the queue
  // is empty (settle() then takes the outcome), else queues it, or marks the
  // subscriber overflowed when the queue would pass its bound; an overflowed
  // subscriber takes nothing more.
  void push(const std::shared_ptr<const Item>& item, SendBatch& sends);
  // What the outlet's socket took of the item that push() handed to `sends`.
  void settle(const std::shared_ptr<const Item>& item, const SendBatch::Outcome& outcome);
  // Wakes the holder for good: its caller has gone.
  void endWait();
  // While set, a publication that finds the queue empty goes to `outlet`
  // first. The holder sets it only while it waits with nothing in flight,
  // and it is cleared as soon as the outlet leaves something to the holder.
  void setOutlet(Outlet* outlet) { outlet_ = outlet; }
  // Runs once when the subscriber overflows, so that a holder blocked in a
  // write to its caller can be cut off.
  void onOverflow(std::function<void()> fn) { onOverflow_ = std::move(fn); }

  // Holder side. Waits until something is queued, the outlet left a part to
  // send, the subscriber overflowed or was ended, or `timeout` passed
  // (duration::max() waits without limit); true unless it was the timeout.
  // The timeout is a deadline in the context's shared queue, not a timer of
  // the subscriber's own.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration timeout);
  // The same for a holder that is not a coroutine: `then` runs, through
  // the executor, once wait() would return; resumed() then tells what
  // wait() would have returned. Only for a subscriber with nothing queued
  // that has neither overflowed nor been ended.
  void park(std::chrono::steady_clock::duration timeout, boost::asio::any_completion_handler<void()> then);
  bool resumed();
  // Resumes a waiting holder, through its executor: never from inside a
  // publish or a deadline's expiry.
  void wake();
  std::shared_ptr<const Item> pop();
  bool overflowed() const { return overflowed_; }
  bool ended() const { return ended_; }
  std::size_t queuedBytes() const { return queuedBytes_; }
  // The names of the channels it is subscribed to, comma-separated.
  std::string channelNames() const;

 private:
  friend class Hub;
  friend class Parking;
  // What a queued item costs against the bound: its payload for this mode,
  // plus a fixed share so that empty contents cannot pile up without limit.
  std::size_t cost(const Item& item) const;
  // After the outlet: the rest of a part sent is the holder's, an item not
  // sent is queued.
  void afterOutlet(const std::shared_ptr<const Item>& item, Outlet::Taken taken);
  void enqueue(const std::shared_ptr<const Item>& item);

  HoldMode mode_;
  std::size_t limit_;
  std::uint64_t number_ = 0;
  // Set by the hub while subscribed: each channel, and the subscriber's place
  // in that channel's list.
  std::vector<std::pair<std::string, std::size_t>> channels_;
  std::vector<std::shared_ptr<const Item>> queue_;
  std::size_t head_ = 0;
  std::size_t queuedBytes_ = 0;
  bool overflowed_ = false;
  bool ended_ = false;
  bool timedOut_ = false;
  Outlet* outlet_ = nullptr;
  boost::asio::any_io_executor executor_;
  // The waiting holder, which the context's shutdown destroys (see
  // Parking in hub.cpp): nothing else owns a holder while it waits.
  boost::asio::any_completion_handler<void()> waiter_;
  Parking* parking_;
  HubCounters* counters_ = nullptr;  // the hub's, while subscribed
  Subscriber* parkedPrev_ = nullptr;
  Subscriber* parkedNext_ = nullptr;
  std::optional<platform::Deadline> deadline_;
  std::function<void()> onOverflow_;
};

class Hub {
 public:
  explicit Hub(SendBatch::Way sendWay = SendBatch::Way::Ring) : sends_(sendWay) {}

  // Subscribes to every channel in the list; a channel named twice counts once.
  void subscribe(Subscriber& subscriber, const std::vector<Channel>& channels);
  void unsubscribe(Subscriber& subscriber);

  // Delivers each item, in order, to every subscriber of its channel whose
  // mode the item has a format for. Returns how many subscribers it reached.
  // Between items it lets the thread's other work go first every so often,
  // so that a publish of many items holds up no caller for long and the
  // holders of the streams it fills can drain them as it goes.
  boost::asio::awaitable<std::size_t> publish(std::vector<Item> items);

  std::size_t subscriberCount() const { return subscribers_; }
  const HubCounters& counters() const { return counters_; }
  bool sendsThroughRing() const { return sends_.throughRing(); }

 private:
  std::uint64_t nextNumber_ = 1;
  HubCounters counters_;
  std::size_t subscribers_ = 0;
  // A channel's subscribers in the order they subscribed, so that every
  // publication reaches them in the same order. One that leaves leaves a gap,
  // and the list closes its gaps once they are half of it: a publication
  // walks an array instead of a tree's nodes (bench/fanout.sh).
  struct Members {
    std::vector<Subscriber*> list;
    std::size_t gaps = 0;
  };
  void closeGaps(const std::string& name, Members& members);
  // Sends what pushes left in sends_ and lets each subscriber settle.
  void sendBatch(const std::shared_ptr<const Item>& item);

  std::unordered_map<std::string, Members> channels_;
  SendBatch sends_;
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

}  // namespace gripd
