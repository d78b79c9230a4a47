#include "gripd/fanout/hub.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "platform/core/context_service.hpp"
#include "platform/http/server.hpp"

namespace gripd {

namespace asio = boost::asio;

namespace {

constexpr std::size_t entryOverhead = 64;
// A publish lets the thread's other work go first after this many pushes or
// this many bytes of items, whichever comes first: a few hundred microseconds
// of fan-out, and a small share of any queue's bound, so that a holder that
// keeps up drains what it was given before its queue is judged again.
constexpr std::size_t kPushesPerTurn = 1024;
constexpr std::size_t kBytesPerTurn = 64 * 1024;

}  // namespace

// The waiting holders of one execution context. A waiting holder is owned
// only by the handler its subscriber keeps, and the subscriber lives in the
// holder's frame: when the context shuts down, the handlers are destroyed
// here, as the context does with the operations it owns.
class Parking : public platform::ContextService<Parking> {
 public:
  using ContextService::ContextService;

  void park(Subscriber& s) {
    s.parkedNext_ = first_;
    s.parkedPrev_ = nullptr;
    if (first_) first_->parkedPrev_ = &s;
    first_ = &s;
  }

  void leave(Subscriber& s) {
    if (s.parkedPrev_)
      s.parkedPrev_->parkedNext_ = s.parkedNext_;
    else if (first_ == &s)
      first_ = s.parkedNext_;
    if (s.parkedNext_) s.parkedNext_->parkedPrev_ = s.parkedPrev_;
    s.parkedPrev_ = s.parkedNext_ = nullptr;
  }

 private:
  // Destroying a holder destroys its subscriber, which leaves the list.
  void shutdown() override {
    while (first_) {
      Subscriber& s = *first_;
      leave(s);
      // Moved to a local so that the holder, and s inside it, is destroyed at the end of the loop
      // body, after the last use of s.
      auto waiter = std::move(s.waiter_);
      s.waiter_ = nullptr;
    }
  }

  Subscriber* first_ = nullptr;
};

// parking_ is found through the member executor_, as the parameter is moved from by then; this
// relies on executor_ being declared before parking_.
Subscriber::Subscriber(asio::any_io_executor executor, HoldMode mode, std::size_t limit)
    : mode_(mode), limit_(limit), executor_(std::move(executor)), parking_(&Parking::of(executor_)) {}

Subscriber::~Subscriber() {
  if (waiter_) parking_->leave(*this);
}

// Reads the format of the subscriber's mode without a check: publish() pushes only items that have
// it. The item is const, so pop() subtracts exactly what enqueue() added.
std::size_t Subscriber::cost(const Item& item) const {
  if (mode_ == HoldMode::Stream) return entryOverhead + item.stream->content.size();
  return entryOverhead + item.response->body.size();
}

void Subscriber::push(const std::shared_ptr<const Item>& item, SendBatch& sends) {
  if (overflowed_ || ended_) {
    if (overflowed_ && counters_) ++counters_->queueDrops;
    return;
  }
  if (outlet_ && head_ == queue_.size()) {
    Outlet::Send send = outlet_->prepare(*item);
    if (send.socket >= 0) {
      sends.add(send.socket, send.bytes, this);
      return;
    }
    afterOutlet(item, send.taken);
    return;
  }
  enqueue(item);
}

void Subscriber::settle(const std::shared_ptr<const Item>& item, const SendBatch::Outcome& outcome) {
  afterOutlet(item, outlet_->sent(*item, outcome.sent, outcome.error));
}

void Subscriber::afterOutlet(const std::shared_ptr<const Item>& item, Outlet::Taken taken) {
  if (taken == Outlet::Taken::Whole) return;
  // Cleared before the holder is woken, so that later items queue behind what it still has to
  // send.
  outlet_ = nullptr;
  if (taken == Outlet::Taken::Part) {
    wake();
    return;
  }
  enqueue(item);
}

void Subscriber::enqueue(const std::shared_ptr<const Item>& item) {
  std::size_t itemCost = cost(*item);
  if (queuedBytes_ + itemCost > limit_) {
    if (counters_) {
      counters_->queueDrops += queue_.size() - head_ + 1;
      ++counters_->stalledCuts;
    }
    overflowed_ = true;
    queue_.clear();
    head_ = 0;
    queuedBytes_ = 0;
    wake();
    if (onOverflow_) onOverflow_();
    return;
  }
  queuedBytes_ += itemCost;
  queue_.push_back(item);
  wake();
}

void Subscriber::endWait() {
  ended_ = true;
  wake();
}

void Subscriber::wake() {
  // Several wake-ups before the holder runs post it once, as the first one empties waiter_.
  if (!waiter_) return;
  parking_->leave(*this);
  asio::post(executor_, [waiter = std::move(waiter_)]() mutable { std::move(waiter)(); });
  waiter_ = nullptr;
}

asio::awaitable<bool> Subscriber::wait(std::chrono::steady_clock::duration timeout) {
  if (head_ < queue_.size() || overflowed_ || ended_) co_return true;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, timeout](asio::any_completion_handler<void()> waiter) { park(timeout, std::move(waiter)); },
      asio::use_awaitable);
  co_return resumed();
}

void Subscriber::park(std::chrono::steady_clock::duration timeout, asio::any_completion_handler<void()> then) {
  timedOut_ = false;
  if (timeout != std::chrono::steady_clock::duration::max())
    deadline_.emplace(executor_, timeout, [this] {
      timedOut_ = true;
      wake();
    });
  // Swapped in: the move assignment of Asio 1.26 (Boost 1.81) wraps the
  // handler in a copy of itself without end.
  waiter_.swap(then);
  parking_->park(*this);
}

bool Subscriber::resumed() {
  deadline_.reset();
  // An item that arrives after the deadline fired but before the holder runs still counts as a
  // wake-up, not a timeout.
  return !timedOut_ || head_ < queue_.size() || overflowed_ || ended_;
}

std::string Subscriber::channelNames() const {
  std::string names;
  for (const auto& [name, place] : channels_) names += (names.empty() ? "" : ",") + name;
  return names;
}

std::shared_ptr<const Item> Subscriber::pop() {
  if (head_ == queue_.size()) return nullptr;
  auto item = std::move(queue_[head_++]);
  queuedBytes_ -= cost(*item);
  // Popping only advances head_; the slots are released together once the last item is taken.
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  }
  return item;
}

void Hub::subscribe(Subscriber& subscriber, const std::vector<Channel>& channels) {
  subscriber.number_ = nextNumber_++;
  subscriber.counters_ = &counters_;
  ++subscribers_;
  auto& names = subscriber.channels_;
  for (const auto& channel : channels) {
    auto known = [&](const auto& entry) { return entry.first == channel.name; };
    // One entry per channel also means that a batch holds at most one send for a subscriber.
    if (std::find_if(names.begin(), names.end(), known) != names.end()) continue;
    Members& members = channels_[channel.name];
    names.emplace_back(channel.name, members.list.size());
    members.list.push_back(&subscriber);
  }
}

void Hub::unsubscribe(Subscriber& subscriber) {
  for (const auto& [name, place] : subscriber.channels_) {
    auto channel = channels_.find(name);
    Members& members = channel->second;
    members.list[place] = nullptr;
    ++members.gaps;
    if (members.gaps == members.list.size())
      channels_.erase(channel);
    else if (members.gaps > members.list.size() / 2)
      closeGaps(name, members);
  }
  subscriber.channels_.clear();
  subscriber.counters_ = nullptr;
  --subscribers_;
}

// Moves the remaining subscribers forward in order and rewrites their recorded places: a list of
// gap, A, gap becomes A alone, at place 0.
void Hub::closeGaps(const std::string& name, Members& members) {
  std::size_t kept = 0;
  for (Subscriber* subscriber : members.list) {
    if (!subscriber) continue;
    for (auto& entry : subscriber->channels_)
      if (entry.first == name) entry.second = kept;
    members.list[kept++] = subscriber;
  }
  members.list.resize(kept);
  members.gaps = 0;
}

asio::awaitable<std::size_t> Hub::publish(std::vector<Item> items) {
  std::size_t reached = 0;
  counters_.published += items.size();
  // What went out since the thread's other work last had its turn: pushes,
  // and the bytes each subscriber may have queued meanwhile.
  std::size_t pushes = 0;
  std::size_t bytes = 0;
  for (auto& item : items) {
    if (pushes >= kPushesPerTurn || bytes >= kBytesPerTurn) {
      pushes = bytes = 0;
      co_await asio::post(asio::deferred);
    }
    // Looked up anew after every turn: subscribers come and go meanwhile.
    auto channel = channels_.find(item.channel);
    if (channel == channels_.end()) continue;
    // Framed once for every subscriber that takes it.
    if (item.stream && !item.stream->close && !item.stream->content.empty())
      item.stream->chunk = platform::http::ResponseWriter::frameChunk(item.stream->content);
    auto shared = std::make_shared<const Item>(std::move(item));
    bytes += entryOverhead + (shared->stream ? shared->stream->content.size() : 0) +
             (shared->response ? shared->response->body.size() : 0);
    for (Subscriber* subscriber : channel->second.list) {
      if (!subscriber) continue;
      bool wanted = subscriber->mode() == HoldMode::Stream ? shared->stream.has_value() : shared->response.has_value();
      if (!wanted) continue;
      subscriber->push(shared, sends_);
      ++reached;
      ++pushes;
      if (sends_.full()) sendBatch(shared);
    }
    // Sent before the next item, which may go to the same subscribers.
    sendBatch(shared);
  }
  counters_.deliveries += reached;
  co_return reached;
}

void Hub::sendBatch(const std::shared_ptr<const Item>& item) {
  if (sends_.empty()) return;
  for (const SendBatch::Outcome& outcome : sends_.send()) static_cast<Subscriber*>(outcome.tag)->settle(item, outcome);
}

}  // namespace gripd
