// Finding the stretches with no delivery while some were due.

#include <gtest/gtest.h>

#include "rig/measure/stalls.hpp"

namespace {

using rig::Clock;
using namespace std::chrono_literals;

TEST(Stalls, QuietWhileDeliveriesAreDueIsAStallFromTheLastDelivery) {
  auto t0 = Clock::now();
  rig::Stalls stalls;
  // Due from 0 s, the last delivery at 1 s, quiet until one comes at 4.5 s.
  for (auto t = 0ms; t <= 4400ms; t += 100ms) stalls.look(t0 + t, 10, t0 + std::min(t, 1000ms));
  stalls.look(t0 + 4600ms, 5, t0 + 4500ms);
  // Nothing due for a long quiet while: no stall.
  for (auto t = 4700ms; t <= 9000ms; t += 100ms) stalls.look(t0 + t, 0, t0 + 4500ms);
  // Due again from 9.1 s, quiet to the end of the run.
  for (auto t = 9100ms; t <= 12000ms; t += 100ms) stalls.look(t0 + t, 3, t0 + 4500ms);
  stalls.finish(t0 + 12000ms);
  ASSERT_EQ(stalls.found().size(), 2u);
  EXPECT_EQ(stalls.found()[0].from, t0 + 1000ms);
  EXPECT_EQ(stalls.found()[0].until, t0 + 4500ms);
  EXPECT_EQ(stalls.found()[0].due, 10u);
  EXPECT_EQ(stalls.found()[1].from, t0 + 9100ms);
  EXPECT_EQ(stalls.found()[1].until, t0 + 12000ms);
}

TEST(Stalls, DeliveriesEveryTwoSecondsOrLessAreNone) {
  auto t0 = Clock::now();
  rig::Stalls stalls;
  for (auto t = 0ms; t <= 10000ms; t += 100ms) stalls.look(t0 + t, 10, t0 + (t / 1900) * 1900);
  stalls.finish(t0 + 10000ms);
  EXPECT_TRUE(stalls.found().empty());
}

}  // namespace
