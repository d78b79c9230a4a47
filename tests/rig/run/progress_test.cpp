// The progress line: what it says, and that it fits the terminal.

#include <gtest/gtest.h>

#include "rig/run/progress.hpp"

namespace {

// A sample with a value for every part of the line, picked so that rounding and units show: 7.2 s
// is printed as 7, 123,000 microseconds as 123 ms, and one death takes the singular.
rig::Progress draining() {
  rig::Progress p;
  p.phase = "draining";
  p.secondsLeft = 7.2;
  p.open = 20000;
  p.requested = 30000;
  p.published = 200;
  p.events = 200;
  p.received = 3'990'000;
  p.expected = 4'000'000;
  p.deliveriesPerSecond = 51234;
  p.p99Micros = 123'000;
  p.errors = 5736;
  p.died = 1;
  p.runSeconds = std::pair{104.0, 100.0};
  return p;
}

TEST(Progress, SaysThePhaseTheRatesTheErrorsAndTheDead) {
  EXPECT_EQ(rig::progressLine(draining(), 1000),
            "draining (7 s left), 1 process died, streams 20000/30000, events 200/200, deliveries 3990000/4000000 "
            "(51234/s), 5736 errors, p99 123 ms, 104 of 100 s");
}

TEST(Progress, FitsTheTerminalLeavingOutFromTheEnd) {
  // The phase and the death take 35 characters, so they fit even at 40. The streams bring the line
  // to 56 and the events to 72; the deliveries would pass 79, so they and all after them go.
  for (std::size_t width : {79u, 60u, 40u}) {
    std::string line = rig::progressLine(draining(), width);
    EXPECT_LE(line.size(), width) << line;
    EXPECT_EQ(line.rfind("draining (7 s left), 1 process died", 0), 0u) << line;
  }
  EXPECT_EQ(rig::progressLine(draining(), 79),
            "draining (7 s left), 1 process died, streams 20000/30000, events 200/200");
}

}  // namespace
