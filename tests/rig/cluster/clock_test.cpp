// The clock offset estimate: the true offset lies within its bound, whatever
// the split of the delays, an outlier among the samples, or the offset's sign.

#include <gtest/gtest.h>

#include <vector>

#include "rig/cluster/clock.hpp"

namespace {

using rig::cluster::ClockOffset;
using rig::cluster::ClockSample;

constexpr std::int64_t ms = 1'000'000;

// One exchange that starts at agent time `t0`, with the agent's clock
// `trueOffset` behind the coordinator's and the given one-way delays.
ClockSample exchange(std::int64_t t0, std::int64_t trueOffset, std::int64_t there, std::int64_t back,
                     std::int64_t serving = 50'000) {
  ClockSample s;
  s.t0 = t0;
  s.t1 = t0 + trueOffset + there;
  s.t2 = s.t1 + serving;
  s.t3 = s.t2 - trueOffset + back;
  return s;
}

struct Delays {
  std::int64_t there, back;
};

struct Case {
  const char* name;
  std::int64_t trueOffset;
  std::vector<Delays> delays;
  std::int64_t widestBound;  // the best sample's half round trip, rounded up
};

TEST(ClockOffset, HoldsTheTrueOffsetWithinItsBound) {
  const std::vector<Case> cases{
      {"symmetric, agent behind", 2'000 * ms, {{ms / 2, ms / 2}}, ms / 2},
      {"asymmetric, agent ahead", -4'000 * ms, {{ms / 10, 3 * ms}, {2 * ms, ms / 5}}, 2 * ms},
      {"slow outlier first, then a quick one", 4'000 * ms, {{250 * ms, ms}, {ms / 5, ms / 5}}, ms / 5},
      {"quick one first, then a slow outlier", -2'000 * ms, {{ms / 5, ms / 4}, {ms, 400 * ms}}, ms / 4},
      {"one way only", 7, {{0, 5 * ms}}, 5 * ms / 2},
  };
  for (const Case& c : cases) {
    ClockOffset clock;
    std::int64_t t0 = 1'000 * ms;
    for (const Delays& d : c.delays) {
      ClockSample s = exchange(t0, c.trueOffset, d.there, d.back);
      clock.add(s);
      t0 = s.t3 + ms;
    }
    ASSERT_TRUE(clock.known()) << c.name;
    std::int64_t now = t0;
    EXPECT_LE(std::llabs(clock.offset() - c.trueOffset), clock.bound(now)) << c.name;
    EXPECT_LE(clock.bound(now), c.widestBound + ms / 10) << c.name;  // and the drift over the exchanges
  }
}

// The bound widens with the sample's age by the drift assumed, so that it
// still holds while the two clocks part at a real rate below it.
TEST(ClockOffset, BoundGrowsWithDrift) {
  ClockOffset clock;
  ClockSample s = exchange(0, 300 * ms, ms, ms);
  clock.add(s);
  std::int64_t later = s.t3 + 60'000 * ms;  // a minute later
  // 50 ppm over a minute: the offset moved by 3 ms.
  std::int64_t drifted = 300 * ms + 3 * ms;
  EXPECT_GT(std::llabs(clock.offset() - drifted), ms);
  EXPECT_LE(std::llabs(clock.offset() - drifted), clock.bound(later));
  EXPECT_EQ(clock.bound(later) - clock.bound(s.t3), 6 * ms);  // 100 ppm of a minute
  // A fresh sample with a wider round trip than the first's is still kept
  // once the first has aged past it.
  clock.add(exchange(later, drifted, 2 * ms, 2 * ms));
  EXPECT_LE(std::llabs(clock.offset() - drifted), clock.bound(later + 5 * ms));
  EXPECT_LT(clock.bound(later + 5 * ms), 3 * ms);
}

TEST(ClockOffset, StampsOutOfOrderAreNoSample) {
  ClockOffset clock;
  clock.add(ClockSample{10 * ms, 0, 20 * ms, 11 * ms});  // served longer than the round trip
  EXPECT_FALSE(clock.known());
}

}  // namespace
