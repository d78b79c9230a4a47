#include "rig/cluster/clock.hpp"

#include <algorithm>

namespace rig::cluster {

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t ClockOffset::bound(std::int64_t now) const {
  auto drift =
      static_cast<std::int64_t>(static_cast<double>(std::max<std::int64_t>(now - takenAt_, 0)) * driftPpm / 1e6);
  return halfRoundTrip_ + drift;
}

void ClockOffset::add(const ClockSample& s) {
  std::int64_t roundTrip = (s.t3 - s.t0) - (s.t2 - s.t1);
  if (roundTrip < 0) return;  // stamps out of order: not an exchange
  // Rounded up, so that the bound still holds the true offset.
  std::int64_t half = (roundTrip + 1) / 2;
  if (known_ && half >= bound(s.t3)) return;
  known_ = true;
  offset_ = ((s.t1 - s.t0) + (s.t2 - s.t3)) / 2;
  halfRoundTrip_ = half;
  takenAt_ = s.t3;
}

}  // namespace rig::cluster
