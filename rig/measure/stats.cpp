#include "rig/measure/stats.hpp"

#include <algorithm>
#include <cmath>

namespace rig {

Stats::Stats(std::int64_t unitMicros, std::int64_t limitMicros)
    : unit_(unitMicros), slots_(static_cast<std::size_t>(limitMicros / unitMicros) + 1) {}

void Stats::record(std::int64_t micros, std::uint32_t times) {
  if (times == 0) return;
  micros = std::max<std::int64_t>(micros, 0);
  std::size_t slot = std::min(static_cast<std::size_t>(micros / unit_), slots_ - 1);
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
      return std::min(static_cast<std::int64_t>(i) * unit_, max_);
    }
  }
  return max_;
}

}  // namespace rig
