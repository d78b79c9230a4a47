// The run second by second: every series on the one time axis.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <unistd.h>

#include "rig/measure/accounting.hpp"
#include "rig/measure/timeline.hpp"
#include "rig/report/report_json.hpp"

namespace {

using rig::Clock;
using namespace std::chrono_literals;
namespace json = boost::json;

TEST(Timeline, SeriesShareOneTimeAxis) {
  auto begun = Clock::now();
  rig::Accounting accounting({3}, {0}, 2, 8, begun);
  rig::Timeline timeline(begun);
  for (int i = 0; i < 3; ++i) accounting.clientEntry(0, "client.cpp:20: waiting for event", begun);
  timeline.tick(begun + 1s, accounting);
  // A process started after the first tick, and errors of one kind in the second.
  timeline.addProcess("client-1", "client", getpid());
  accounting.clientEntry(0, "client.cpp:44: failed to make request: connection refused", begun + 1500ms);
  accounting.clientEntry(0, "client.cpp:44: failed to make request: connection refused", begun + 1600ms);
  accounting.clientEntry(0, "client.cpp:50: Got EOF", begun + 1700ms);
  timeline.tick(begun + 2s, accounting);
  // A process that is gone: no pid of ours is negative.
  timeline.addProcess("gone", "server", -1);
  timeline.tick(begun + 3s, accounting);

  json::object series = rig::seriesJson(timeline, accounting);
  EXPECT_EQ(json::serialize(series.at("t_s")), "[1E0,2E0,3E0]");
  EXPECT_EQ(json::serialize(series.at("streams_open")), "[3,2,2]");
  EXPECT_EQ(json::serialize(series.at("deliveries_per_s")), "[0E0,0E0,0E0]");
  const json::array& processes = series.at("processes").as_array();
  ASSERT_EQ(processes.size(), 3u);  // the rig itself first
  EXPECT_EQ(processes[0].at("role"), "rig");
  const json::array& client = processes[1].at("resident_kib").as_array();
  ASSERT_EQ(client.size(), 3u);
  EXPECT_TRUE(client[0].is_null());
  EXPECT_GT(client[1].to_number<double>(), 0);
  EXPECT_TRUE(processes[1].at("cpu_cores").as_array()[1].is_null());  // no reading before it to measure from
  EXPECT_FALSE(processes[1].at("cpu_cores").as_array()[2].is_null());
  EXPECT_EQ(json::serialize(processes[2].at("resident_kib")), "[null,null,null]");
  const json::array& errors = series.at("errors").as_array();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(json::serialize(errors[0].at("per_tick")), "[0,2,0]");
}

// Every 100 ms through the opening and the second after a publication, on
// the grid from the start; once a second elsewhere.
TEST(Timeline, SamplesFinelyAroundTheOpeningAndEachPublication) {
  auto begun = Clock::now();
  rig::Accounting accounting({1}, {0}, 3, 8, begun);
  rig::Timeline timeline(begun, 3);
  EXPECT_EQ(timeline.nextFineTick(), Clock::time_point::max());
  EXPECT_TRUE(timeline.openingBegins(begun + 20ms));  // the sampler's timer must be woken
  EXPECT_EQ(timeline.nextFineTick(), begun + 100ms);
  timeline.tick(begun + 104ms, accounting);  // a tick comes a little late: the grid holds
  EXPECT_EQ(timeline.nextFineTick(), begun + 200ms);
  EXPECT_FALSE(timeline.openingEnds(begun + 250ms));  // no sooner than it was
  timeline.tick(begun + 1200ms, accounting);
  EXPECT_EQ(timeline.nextFineTick(), Clock::time_point::max()) << "a second after the last opening at most";
  // Each endpoint tells of the same event; the window opens once.
  EXPECT_TRUE(timeline.published(1, begun + 2050ms));
  EXPECT_FALSE(timeline.published(1, begun + 2060ms));
  EXPECT_EQ(timeline.nextFineTick(), begun + 1300ms) << "at once: the grid point after the last tick is past";
  timeline.tick(begun + 2051ms, accounting);
  EXPECT_EQ(timeline.nextFineTick(), begun + 2100ms);
  timeline.tick(begun + 3000ms, accounting);
  EXPECT_EQ(timeline.nextFineTick(), Clock::time_point::max());
  // The series carry each tick's own time.
  json::object series = rig::seriesJson(timeline, accounting);
  EXPECT_EQ(rig::plainJson(series.at("t_s")), "[0.104,1.2,2.051,3]");
  // The run's end: a tick just taken is the last, and the stopping takes none.
  timeline.published(3, begun + 3100ms);
  timeline.finish(begun + 3200ms, accounting);
  EXPECT_EQ(timeline.nextFineTick(), Clock::time_point::max());
  timeline.tick(begun + 4s, accounting);
  EXPECT_EQ(timeline.seconds().size(), 4u);
}

// An hour at 2 events a second: whole seconds, the opening's window, and
// of the 7,200 publications every 60th with its window, so that the fine
// ticks stay within their bound and the series within a few thousand ticks.
TEST(Timeline, AnHoursFineTicksStayBounded) {
  auto begun = Clock::now();
  constexpr std::int64_t events = 7200;
  rig::Accounting accounting({1}, {0}, events, 8, begun);
  rig::Timeline timeline(begun, events);
  timeline.openingBegins(begun);
  auto opened = begun + 3s;
  auto first = opened + 10ms;
  std::int64_t windows = 0;  // publications that woke the sampler: the first's window is the opening's
  std::int64_t seq = 1;
  auto second = begun + 1s;
  bool ended = false;
  // The run's sampler and publisher, one step at a time: each publication
  // as it is due, each tick as the sampler would take it.
  for (;;) {
    auto due = seq <= events ? first + (seq - 1) * 500ms : Clock::time_point::max();
    auto now = std::min({second, timeline.nextFineTick(), due});
    if (now >= first + 3600s) break;
    if (!ended && now >= opened) {
      timeline.openingEnds(opened);
      ended = true;
    }
    if (now == due) {
      windows += timeline.published(seq++, now) ? 1 : 0;
      continue;
    }
    timeline.tick(now, accounting);
    while (second <= now) second += 1s;
  }
  EXPECT_EQ(windows, events / 60 - 1);
  std::size_t ticks = timeline.seconds().size();
  std::size_t fine = ticks - 3604;
  EXPECT_LE(fine, 1200u + 40u) << ticks;
  EXPECT_GE(fine, 1000u) << ticks;
}

}  // namespace
