// The rig's live figures: what a scraper reads while a run goes on.

#include <gtest/gtest.h>

#include "rig/measure/accounting.hpp"
#include "rig/measure/timeline.hpp"
#include "rig/process/sampler.hpp"
#include "rig/report/metrics.hpp"
#include "rig/settings/event.hpp"
#include "tests/support/promtool.hpp"

namespace {

using rig::Clock;
using namespace std::chrono_literals;

// Two streams, one event published and delivered to one of them after 3 ms.
struct SmallRun {
  SmallRun() : begun(Clock::now()), accounting({2}, {0}, 2, 8, begun), timeline(begun) {
    accounting.clientEntry(0, "client.cpp:20: waiting for event", begun);
    accounting.clientEntry(0, "client.cpp:20: waiting for event", begun);
    accounting.published(0, 1, begun + 10ms);
    accounting.clientEntry(0, "client.cpp:37: client 0 got event: " + rig::eventBlock(1, 8) + " ", begun + 13ms);
    accounting.clientEntry(0, "client.cpp:44: failed to make request: connection refused", begun + 20ms);
    timeline.addProcess("client \"1\"", "client", getpid());
    timeline.tick(begun + 1s, accounting);
  }
  Clock::time_point begun;
  rig::Accounting accounting;
  rig::Timeline timeline;
};

TEST(RigMetrics, TellTheRunsCountsInAFormatPrometheusAccepts) {
  SmallRun run;
  std::string text = rig::rigMetrics(run.accounting, run.timeline);
  EXPECT_EQ(test::promtoolComplaints(text), "");
  for (const char* line :
       {"rig_streams_opened_total 2\n", "rig_streams_failed_total 1\n", "rig_events_published_total 1\n",
        "rig_deliveries_received_total 1\n", "rig_deliveries_lost 1\n", "rig_deliveries_duplicated_total 0\n",
        "rig_delivery_latency_seconds_bucket{le=\"0.0025\"} 0\n",
        "rig_delivery_latency_seconds_bucket{le=\"0.005\"} 1\n", "rig_delivery_latency_seconds_bucket{le=\"+Inf\"} 1\n",
        "rig_delivery_latency_seconds_sum 0.003\n", "rig_delivery_latency_seconds_count 1\n",
        "rig_process_cpu_seconds_total{process=\"client \\\"1\\\"\",role=\"client\"} "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nnot in\n" << text;
  }
}

TEST(Sampler, ReadsCpuAndMemoryFromStat) {
  // A command name with spaces and parentheses: the fields count from the last ')'.
  std::string stat =
      "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 500 0 0 0 150 50 0 0 20 0 1 0 100 "
      "123456 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
  auto usage = rig::parseStat(stat, 100, 4096);
  ASSERT_TRUE(usage);
  EXPECT_DOUBLE_EQ(usage->cpuSeconds, 2.0);
  EXPECT_EQ(usage->residentBytes, 300 * 4096);
  EXPECT_FALSE(rig::parseStat("4242 (gone) Z 1 4242", 100, 4096));
  EXPECT_FALSE(rig::parseStat("garbage", 100, 4096));
  // This very process, read the way a run reads every process it started.
  auto self = rig::readUsage(getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(self->residentBytes, 0);
}

TEST(Sampler, ReadsThePeakFromStatus) {
  EXPECT_EQ(rig::parsePeakKiB("Name:\tclient\nVmPeak:\t  99999 kB\nVmHWM:\t   49248 kB\nVmRSS:\t 100 kB\n"), 49248);
  EXPECT_FALSE(rig::parsePeakKiB("Name:\tgone\nState:\tZ (zombie)\n"));
  EXPECT_FALSE(rig::parsePeakKiB("Name:\tx\nVmHWM:\t kB\n"));
  auto self = rig::readPeakKiB(getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(*self, 0);
}

}  // namespace
