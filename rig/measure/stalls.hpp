#pragma once

// Stretches of a run in which deliveries were awaited and none came on any
// stream for more than two seconds: a pause of the intermediary that the
// totals hide when everything arrives in the end.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "rig/settings/clock.hpp"

namespace rig {

struct Stall {
  Clock::time_point from;  // the last delivery before it, or when deliveries became due
  Clock::time_point until;
  std::uint64_t due = 0;  // deliveries awaited when it was found
};

class Stalls {
 public:
  static constexpr std::chrono::seconds quiet{2};

  // One look: `due` deliveries awaited now, the last delivery at `lastDelivery`.
  void look(Clock::time_point now, std::uint64_t due, Clock::time_point lastDelivery);
  // The run stopped waiting: a stall still going ends now.
  void finish(Clock::time_point now);
  const std::vector<Stall>& found() const { return found_; }

 private:
  std::optional<Clock::time_point> dueSince_;
  bool stalled_ = false;
  std::vector<Stall> found_;
};

}  // namespace rig
