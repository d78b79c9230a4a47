#include "gripd/fanout/gate.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <vector>

#include "platform/core/context_service.hpp"

namespace gripd {

namespace asio = boost::asio;

// The gates with callers waiting on one execution context. A waiting caller
// is owned only by its handler in the gate's queue: when the context shuts
// down, the handlers are destroyed here, before the sockets of their frames
// outlive the context they belong to.
class GateQueues : public platform::ContextService<GateQueues> {
 public:
  using ContextService::ContextService;
  ~GateQueues() override { shutdown(); }

  void add(Gate& gate) {
    gate.queues_ = this;
    gates_.push_back(&gate);
  }
  void forget(Gate& gate) { std::erase(gates_, &gate); }

 private:
  void shutdown() override {
    std::vector<Gate*> gates;
    gates.swap(gates_);
    for (Gate* gate : gates) {
      gate->queues_ = nullptr;
      auto waiting = std::move(gate->waiting_);
      gate->waiting_.clear();
    }
  }

  std::vector<Gate*> gates_;
};

Gate::~Gate() {
  if (queues_) queues_->forget(*this);
}

void Gate::queue(const asio::any_io_executor& executor, asio::any_completion_handler<void()> resume) {
  if (!queues_) GateQueues::of(executor).add(*this);
  waiting_.push_back({executor, {}});
  // Swapped in: the move assignment of Asio 1.26 (Boost 1.81) wraps the
  // handler in a copy of itself without end.
  waiting_.back().resume.swap(resume);
  ++queuedSinceEmpty_;
}

// A leaving place goes straight to the first waiter, so that a newcomer can
// never overtake the queue.
void Gate::leave() {
  if (waiting_.empty()) {
    ++free_;
    return;
  }
  Waiter& first = waiting_.front();
  asio::post(first.executor, [resume = std::move(first.resume)]() mutable { std::move(resume)(); });
  waiting_.pop_front();
  if (!waiting_.empty()) return;
  if (afterBurst_ && queuedSinceEmpty_ >= burst_) afterBurst_();
  queuedSinceEmpty_ = 0;
}

}  // namespace gripd
