#pragma once

// The publish stamps the engine's threads time deliveries against: written
// by the publisher as each publication goes out, read by every thread as its
// deliveries arrive, without a lock.

#include <atomic>
#include <cstdint>
#include <memory>

namespace rig::engine::detail {

class Publications {
 public:
  Publications(std::size_t endpoints, std::int64_t events)
      : events_(static_cast<std::size_t>(events)),
        sent_(std::make_unique<std::atomic<std::int64_t>[]>(endpoints * events_)),
        count_(std::make_unique<std::atomic<std::int64_t>[]>(endpoints)) {}

  // Steady-clock nanoseconds, never 0 for a real stamp.
  void stamp(std::size_t endpoint, std::int64_t seq, std::int64_t nanos) {
    sent_[endpoint * events_ + static_cast<std::size_t>(seq - 1)].store(nanos, std::memory_order_release);
    std::int64_t seen = count_[endpoint].load(std::memory_order_relaxed);
    while (seen < seq && !count_[endpoint].compare_exchange_weak(seen, seq)) {}
  }
  // 0 while unknown.
  std::int64_t sentNanos(std::size_t endpoint, std::int64_t seq) const {
    return sent_[endpoint * events_ + static_cast<std::size_t>(seq - 1)].load(std::memory_order_acquire);
  }
  // The events sent to `endpoint`: the highest stamped, as they go in order.
  std::int64_t count(std::size_t endpoint) const { return count_[endpoint].load(std::memory_order_acquire); }

 private:
  std::size_t events_;
  std::unique_ptr<std::atomic<std::int64_t>[]> sent_;  // [endpoint][seq - 1]
  std::unique_ptr<std::atomic<std::int64_t>[]> count_;
};

}  // namespace rig::engine::detail
