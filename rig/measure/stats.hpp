#pragma once

// Latency statistics as wrk keeps them: a dense array of counts indexed by
// the recorded value in fixed units, with count and max beside it. Memory
// depends on the largest value, not on how many are recorded, and a
// percentile is one walk over the counts, exact at the chosen resolution.
// Relative statistics widen their slots with the value past 128 units, 64
// slots to each power of two: a slow value then costs a few slots, not one
// for each unit below it (a 2 s delivery 590 slots at 100 us, not 20,000),
// within 1.6% of the value.

#include <cstdint>
#include <vector>

namespace rig {

class Stats {
 public:
  // `unitMicros`: the resolution; values at or above `limitMicros` are
  // counted in the last slot (the exact max is still kept).
  Stats(std::int64_t unitMicros, std::int64_t limitMicros);
  static Stats relative(std::int64_t unitMicros, std::int64_t limitMicros);

  void record(std::int64_t micros, std::uint32_t times = 1);

  std::uint64_t count() const { return count_; }
  std::int64_t maxMicros() const { return max_; }
  // The smallest recorded value (at the resolution) that at least `percent`
  // of the values do not exceed; 0 with nothing recorded.
  std::int64_t percentileMicros(double percent) const;

  // The slots it holds now: its memory, 4 bytes each.
  std::size_t slotsHeld() const { return counts_.size(); }

  // Visits each occupied slot in order: its value in microseconds and count.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i] != 0) fn(lowestOf(i) * unit_, counts_[i]);
    }
  }

 private:
  std::size_t slotOf(std::int64_t units) const;
  // The smallest value, in units, that slot `slot` counts.
  std::int64_t lowestOf(std::size_t slot) const;

  bool relative_ = false;
  std::int64_t unit_;
  std::int64_t limitUnits_;
  std::size_t slots_;
  std::vector<std::uint32_t> counts_;  // grows up to the largest slot used
  std::uint64_t count_ = 0;
  std::int64_t max_ = 0;
};

}  // namespace rig
