#pragma once

// How far an agent's steady clock stands from the coordinator's, from the
// four-stamp exchange: t0 the agent sent, t1 the coordinator received, t2 it
// replied, t3 the agent got the reply. Whatever the split of the round trip
// between the two directions, the true offset lies within half the round
// trip of ((t1 - t0) + (t2 - t3)) / 2, so the sample with the smallest round
// trip is kept; as it ages, the clocks' drift since is added to its bound.

#include <chrono>
#include <cstdint>

namespace rig::cluster {

// Nanoseconds of a steady clock: the agent's (t0, t3) or the coordinator's (t1, t2).
struct ClockSample {
  std::int64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
};

class ClockOffset {
 public:
  // Two quartz clocks of ordinary machines part by far less than this.
  static constexpr double driftPpm = 100;

  void add(const ClockSample& sample);
  bool known() const { return known_; }
  // Coordinator's clock less the agent's, in nanoseconds: an agent stamp
  // plus the offset reads on the coordinator's clock.
  std::int64_t offset() const { return offset_; }
  // How far the true offset may be from offset() at agent time `now`.
  std::int64_t bound(std::int64_t now) const;

 private:
  bool known_ = false;
  std::int64_t offset_ = 0;
  std::int64_t halfRoundTrip_ = 0;
  std::int64_t takenAt_ = 0;  // t3 of the kept sample
};

// Now on the steady clock, in nanoseconds.
std::int64_t steadyNanos();

}  // namespace rig::cluster
