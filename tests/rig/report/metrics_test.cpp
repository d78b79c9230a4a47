// The rig's live figures: what a scraper reads while a run goes on.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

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
    // The line names no stream, so the same text twice stands for two opened streams, which gives
    // rig_streams_opened_total 2.
    accounting.clientEntry(0, "client.cpp:20: waiting for event", begun);
    accounting.clientEntry(0, "client.cpp:20: waiting for event", begun);
    accounting.published(0, 1, begun + 10ms);
    // Arriving at 13 ms after a publish at 10 ms gives the latency of 3 ms. Only one of the two
    // streams gets the event, and the other delivery counts as not arrived, not as lost.
    accounting.clientEntry(0, "client.cpp:37: client 0 got event: " + rig::eventBlock(1, 8) + " ", begun + 13ms);
    accounting.clientEntry(0, "client.cpp:44: failed to make request: connection refused", begun + 20ms);
    // The quotes in the name are there to be escaped: the process label expected below has them
    // with backslashes. The pid is the test's own, so the process surely exists when tick runs.
    timeline.addProcess("client \"1\"", "client", getpid());
    timeline.tick(begun + 1s, accounting);
  }
  // Has to stay first: members are initialised in the order they are declared, and the other two
  // are built from begun.
  Clock::time_point begun;
  rig::Accounting accounting;
  rig::Timeline timeline;
};

TEST(RigMetrics, TellTheRunsCountsInAFormatPrometheusAccepts) {
  SmallRun run;
  std::string labels = rig::runInfoLabels("/tmp/rig-report-1/", 2, 2, 0.5, "embedded");
  std::string text = rig::rigMetrics(run.accounting, run.timeline, labels, 1);
  EXPECT_EQ(test::promtoolComplaints(text), "");
  // Where a string ends in a newline the whole value is compared, so 1 does not match 12. The
  // start time and the CPU seconds differ from run to run, so those two strings stop before the
  // value. Buckets are cumulative: 3 ms is above 0.0029 s but not above 0.00304 s, so the count
  // steps from 0 to 1 between them.
  for (const char* line :
       {"rig_streams_opened_total 2\n",
        "rig_streams_failed_total 1\n",
        "rig_events_published_total 1\n",
        "rig_deliveries_received_total 1\n",
        "rig_deliveries_not_arrived 1\n",
        "rig_deliveries_lost_total 0\n",
        "rig_deliveries_lost_process_died_total 0\n",
        "rig_deliveries_corrupted_total 0\n",
        "rig_deliveries_duplicated_total 0\n",
        "rig_deliveries_out_of_order_total 0\n",
        "rig_deliveries_before_stamp_total 0\n",
        "rig_streams_ended_early_total 0\n",
        "rig_process_deaths_total 1\n",
        "rig_errors_total{kind=\"failed to make request: connection refused\"} 1\n",
        "rig_run_info{run=\"rig-report-1\",streams=\"2\",events=\"2\",rate=\"0.5\",intermediary=\"embedded\",start=\"",
        "rig_delivery_latency_seconds_bucket{le=\"0.0029\"} 0\n",
        "rig_delivery_latency_seconds_bucket{le=\"0.00304\"} 1\n",
        "rig_delivery_latency_seconds_bucket{le=\"+Inf\"} 1\n",
        "rig_delivery_latency_seconds_sum 0.003\n",
        "rig_delivery_latency_seconds_count 1\n",
        "rig_process_cpu_seconds_total{process=\"client \\\"1\\\"\",role=\"client\"} "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nnot in\n" << text;
  }
}

// What Prometheus' histogram_quantile reads from the buckets: the bucket
// that holds the rank, interpolated linearly within it.
double histogramQuantile(const std::string& text, double q) {
  std::vector<std::pair<double, double>> buckets;  // upper bound, count at or below
  std::istringstream lines(text);
  const std::string prefix = "rig_delivery_latency_seconds_bucket{le=\"";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::string le = line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size());
    double count = std::stod(line.substr(line.rfind(' ') + 1));
    buckets.emplace_back(le == "+Inf" ? INFINITY : std::stod(le), count);
  }
  // The last bucket is +Inf and holds the total, so 2000 deliveries and q 0.9 give rank 1800. The
  // text must have at least one bucket line.
  double rank = q * buckets.back().second;
  double lower = 0, below = 0;
  for (auto [bound, count] : buckets) {
    // With 950 at or below 0.020 and 1050 at or below 0.021, rank 1000 gives 0.0205. For q above 0
    // the divisor is positive: a bucket that reached the rank earlier would have returned, so
    // below is still less than the rank.
    if (count >= rank) return lower + (bound - lower) * (rank - below) / (count - below);
    lower = bound;
    below = count;
  }
  return lower;
}

// Latencies spread from 1 ms to 2 s: Prometheus' p50, p90 and p99 come
// within 5% of the rig's own.
TEST(RigMetrics, PrometheusPercentilesComeWithinFivePercentOfTheReports) {
  auto begun = Clock::now();
  const int streams = 2000;
  rig::Accounting accounting({streams}, {0}, 1, 8, begun);
  for (int i = 0; i < streams; ++i) accounting.clientEntry(0, "client.cpp:20: waiting for event", begun);
  accounting.published(0, 1, begun);
  std::string block = rig::eventBlock(1, 8);
  // The first 1800 arrive from 1 ms to about 37 ms in steps of 20 us, the last 200 from 40 ms to
  // 1.99 s in steps of 9.8 ms. So p50 is near 21 ms, p90 near 37 ms at the edge of the tail, and
  // p99 near 1.79 s within it.
  for (int i = 0; i < streams; ++i) {
    // Most near 20 ms, a tail out to 2 s.
    auto after = std::chrono::microseconds(i < 1800 ? 1000 + i * 20 : 40'000 + (i - 1800) * 9800);
    accounting.clientEntry(0, "client.cpp:37: client " + std::to_string(i) + " got event: " + block + " ",
                           begun + after);
  }
  rig::Timeline timeline(begun);
  std::string text = rig::rigMetrics(accounting, timeline, "run=\"x\"", 0);
  for (double q : {0.5, 0.9, 0.99}) {
    double report = static_cast<double>(accounting.latency().percentileMicros(q * 100)) / 1e6;
    double prometheus = histogramQuantile(text, q);
    EXPECT_NEAR(prometheus, report, report * 0.05) << "q " << q;
  }
}

TEST(Sampler, ReadsCpuAndMemoryFromStat) {
  // A command name with spaces and parentheses: the fields count from the last ')'.
  std::string stat =
      "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 500 0 0 0 150 50 0 0 20 0 1 0 100 "
      "123456 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
  // With 100 ticks a second, 150 user and 50 system ticks make 2.0 s. The 300 is the resident size
  // in pages of 4096 bytes.
  auto usage = rig::parseStat(stat, 100, 4096);
  ASSERT_TRUE(usage);
  EXPECT_DOUBLE_EQ(usage->cpuSeconds, 2.0);
  EXPECT_EQ(usage->residentBytes, 300 * 4096);
  // This line breaks off before the CPU fields, and the next has no ')' to count from. Both give
  // no usage, not a usage of zero.
  EXPECT_FALSE(rig::parseStat("4242 (gone) Z 1 4242", 100, 4096));
  EXPECT_FALSE(rig::parseStat("garbage", 100, 4096));
  // This very process, read the way a run reads every process it started.
  auto self = rig::readUsage(getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(self->residentBytes, 0);
}

TEST(Sampler, ReadsThePeakFromStatus) {
  // VmPeak, the peak of virtual memory, and VmRSS, the present resident size, are decoys: only
  // VmHWM is the resident peak.
  EXPECT_EQ(rig::parsePeakKiB("Name:\tclient\nVmPeak:\t  99999 kB\nVmHWM:\t   49248 kB\nVmRSS:\t 100 kB\n"), 49248);
  EXPECT_FALSE(rig::parsePeakKiB("Name:\tgone\nState:\tZ (zombie)\n"));
  EXPECT_FALSE(rig::parsePeakKiB("Name:\tx\nVmHWM:\t kB\n"));
  auto self = rig::readPeakKiB(getpid());
  ASSERT_TRUE(self);
  EXPECT_GT(*self, 0);
}

}  // namespace
