// How many streams one client process holds by default: bound by the
// open-file limit and by the ports one source address connects from cheaply.

#include "rig/settings/plan.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StreamsPerProcess, TheFileLimitOrHalfThePortRangeBinds) {
  struct Case {
    const char* name;
    std::int64_t files;
    std::int64_t ports;
    std::int64_t want;
  };
  // The margin is 1,000. Half of 28,232 ports is 14,116, less the margin 13,116; 4,096 files less
  // the margin leave 3,096. Where the margin would take more than half, half stays: 512 of 1,024
  // files, and 250 of the 500 that are half of 1,000 ports.
  const Case cases[] = {
      {"this machine: half of 32768-60999 less the margin binds before 20,000 files", 20'000, 28'232, 13'116},
      {"a low file limit binds first", 4'096, 28'232, 3'096},
      {"a file limit below twice the margin keeps half of itself", 1'024, 28'232, 512},
      {"a wide port range leaves the file limit", 20'000, 64'512, 19'000},
      {"a narrow port range keeps a quarter of itself", 20'000, 1'000, 250},
      {"never none", 1, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig::streamsPerProcessFor(c.files, c.ports), c.want) << c.name;
  }
}

TEST(StreamsPerProcess, AMillionStreamsFitTheProcessLimitOnThisKindOfMachine) {
  rig::Settings settings;
  settings.streams = 1'000'000;
  settings.streamsPerProcess = rig::streamsPerProcessFor(20'000, 28'232);
  auto [plan, error] = rig::makePlan(settings);
  ASSERT_FALSE(error) << error.text();
  // At 13,116 streams each, 76 processes hold 996,816, so the remaining 3,184 need a 77th.
  EXPECT_EQ(plan.streamsOf.size(), 77u);
  EXPECT_EQ(plan.gripds.size(), 77u);
  // The shares must add up to exactly what was asked, whereas 77 full processes would hold
  // 1,009,932.
  std::int64_t total = 0;
  for (std::int64_t n : plan.streamsOf) total += n;
  EXPECT_EQ(total, 1'000'000);
}

}  // namespace
