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

}  // namespace
