#include "rig/measure/stats.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace rig {
namespace {

// Each value alone: the percentile read back is the value to the slot's
// precision, exact at the resolution below 128 units, within 1.6% above.
TEST(Stats, RelativeSlotsHoldEachValueWithinTheirPrecision) {
  for (std::int64_t micros :
       {0L, 99L, 100L, 12'700L, 12'800L, 12'900L, 25'599L, 25'600L, 1'000'000L, 2'000'000L, 59'999'900L}) {
    SCOPED_TRACE(micros);
    Stats s = Stats::relative(100, 60'000'000);
    s.record(micros);
    s.record(micros + 1'000'000'000);  // past the limit: the last slot, the max standing for it
    std::int64_t got = s.percentileMicros(50);
    std::int64_t floor = micros / 100 * 100;
    EXPECT_LE(got, floor);
    if (micros < 12'800) {
      EXPECT_EQ(got, floor);
    }
    EXPECT_GE(static_cast<double>(got), static_cast<double>(floor) * (1 - 1.0 / 64) - 100);
    EXPECT_EQ(s.percentileMicros(100), micros + 1'000'000'000);
  }
}

// A slow delivery costs a few slots, where dense ones cost one per unit
// below it: an event's figures stay small however late its tail.
TEST(Stats, ASlowValueCostsRelativeSlotsLittle) {
  Stats dense(100, 60'000'000);
  Stats relative = Stats::relative(100, 60'000'000);
  for (Stats* s : {&dense, &relative}) {
    for (std::int64_t micros = 0; micros < 2'000'000; micros += 997) s->record(micros);
    s->record(59'000'000);
  }
  EXPECT_GT(dense.slotsHeld(), 500'000u);
  EXPECT_LT(relative.slotsHeld(), 1'000u);
  EXPECT_EQ(relative.count(), dense.count());
  EXPECT_NEAR(static_cast<double>(relative.percentileMicros(50)), static_cast<double>(dense.percentileMicros(50)),
              dense.percentileMicros(50) / 64.0 + 100);
}

}  // namespace
}  // namespace rig
