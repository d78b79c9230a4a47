#include "rig/measure/stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace rig {

namespace {

constexpr std::int64_t exactUnits = 128;
constexpr std::int64_t slotsPerDoubling = 64;

}  // namespace

Stats::Stats(std::int64_t unitMicros, std::int64_t limitMicros)
    : unit_(unitMicros),
      limitUnits_(limitMicros / unitMicros),
      slots_(static_cast<std::size_t>(limitUnits_) + 1) {}

// Everything below the limit in slots of its own, and one slot past them
// for what is at or above it.
Stats Stats::relative(std::int64_t unitMicros, std::int64_t limitMicros) {
  Stats s(unitMicros, limitMicros);
  s.relative_ = true;
  s.slots_ = s.slotOf(s.limitUnits_ - 1) + 2;
  return s;
}

std::size_t Stats::slotOf(std::int64_t units) const {
  if (!relative_ || units < exactUnits) return static_cast<std::size_t>(units);
  // The top 7 bits of the value: 64 to 127 at a shift of 1 or more.
  int shift = std::bit_width(static_cast<std::uint64_t>(units)) - 7;
  std::int64_t top = units >> shift;
  return static_cast<std::size_t>(exactUnits + (shift - 1) * slotsPerDoubling + (top - slotsPerDoubling));
}

std::int64_t Stats::lowestOf(std::size_t slot) const {
  auto i = static_cast<std::int64_t>(slot);
  if (!relative_ || i < exactUnits) return i;
  std::int64_t shift = (i - exactUnits) / slotsPerDoubling + 1;
  std::int64_t top = (i - exactUnits) % slotsPerDoubling + slotsPerDoubling;
  return top << shift;
}

void Stats::record(std::int64_t micros, std::uint32_t times) {
  if (times == 0) return;
  micros = std::max<std::int64_t>(micros, 0);
  std::int64_t units = micros / unit_;
  std::size_t slot = units >= limitUnits_ ? slots_ - 1 : slotOf(units);
  if (slot >= counts_.size()) counts_.resize(slot + 1);
  counts_[slot] += times;
  count_ += times;
  max_ = std::max(max_, micros);
}

std::int64_t Stats::percentileMicros(double percent) const {
  if (count_ == 0) return 0;
  auto wanted = static_cast<std::uint64_t>(std::ceil(static_cast<double>(count_) * percent / 100.0));
  wanted = std::clamp<std::uint64_t>(wanted, 1, count_);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    if (seen >= wanted) {
      // The last slot holds everything above the limit: the max stands for it.
      if (i == slots_ - 1) return max_;
      return std::min(lowestOf(i) * unit_, max_);
    }
  }
  return max_;
}

}  // namespace rig
