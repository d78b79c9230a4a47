// rig compare: which changes between two runs count as regressions.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "rig/report/compare.hpp"

namespace {

namespace json = boost::json;

// Compares small reports built in memory, then the same kind of report through files and the
// command. Each test starts from this one baseline, returned by value, and edits single fields, so
// a change in one case cannot reach the next. The comparison gives a verdict for each figure, one
// regression flag for the whole and a list of warnings; the command turns the outcome into an exit
// status. Expected verdicts rest on the numbers here, so changing one means working the cases
// through again.
json::object report() {
  return json::parse(R"({
    "result": "ok", "intermediary": "embedded", "seconds": 10,
    "streams": {"requested": 1000, "opened": 1000, "failed": 0, "open_ms": {"p50": 100, "p99": 200, "max": 250}},
    "events": {"requested": 10, "published": 10, "rate_per_s": 2, "size": 32},
    "deliveries": {"expected": 10000, "received": 10000, "lost": 0, "not_arrived": 0, "corrupted": 0},
    "latency_ms": {"p50": 5, "p99": 20, "max": 40},
    "proxy": null,
    "processes": [
      {"name": "client-1", "role": "client", "streams": 1000, "peak_resident_kib": 20000, "cpu_s": 1.0},
      {"name": "gripd-1", "role": "gripd", "streams": 1000, "peak_resident_kib": 40000, "cpu_s": 0.5},
      {"name": "server", "role": "server", "streams": 0, "peak_resident_kib": 3000, "cpu_s": 0.01}],
    "rig": {"cpu_s": 0.2, "cpu_share": 0.1},
    "settings": {"streams": 1000, "transport": "stream", "open_rate_per_s": null, "junit": null}
  })")
      .as_object();
}

// Looks a figure up by its printed name. The result refers into the comparison, which must outlive
// it.
const rig::ComparedFigure& figure(const rig::Comparison& c, const std::string& name) {
  for (const auto& f : c.figures) {
    if (f.name == name) return f;
  }
  // Static because it is returned by reference. Its verdict equals none that the tests expect, so
  // a renamed or absent figure fails the check instead of ending the program.
  static rig::ComparedFigure missing{"missing", "", 0, 0, 0, 0, "missing"};
  return missing;
}

// The verdict belongs to the one named figure, while the regression flag and the warnings belong
// to the whole comparison, so a figure can be the same in a run that counts as a regression.
struct Case {
  const char* what;
  std::function<void(json::object&)> change;  // made to the new run
  const char* figure;
  const char* verdict;
  bool regression;
  std::size_t warnings;
};

TEST(Compare, JudgesEachFigureAgainstTheThreshold) {
  // The threshold is 10%: p99 from 20 to 21 ms is 5% and stays the same, 30 ms is 50% and worse. A
  // p50 from 5 to 5.9 ms is 18% up but only 0.9 ms, so it stays the same too. Memory for gripd is
  // 40000 KiB over 1000 streams, 40 each; a base of 20000 KiB is taken off first and leaves 20,
  // which is better. Counts of lost, corrupted or skipped items start at 0, where a single one is
  // already worse.
  std::vector<Case> cases{
      {"the same run", [](json::object&) {}, "latency p99", "same", false, 0},
      {"p99 up 5% is within 10%", [](json::object& r) { r["latency_ms"].as_object()["p99"] = 21; }, "latency p99",
       "same", false, 0},
      {"p99 up 50%", [](json::object& r) { r["latency_ms"].as_object()["p99"] = 30; }, "latency p99", "worse", true, 0},
      {"p99 down 50%", [](json::object& r) { r["latency_ms"].as_object()["p99"] = 10; }, "latency p99", "better", false,
       0},
      // Tripled, but by less than a millisecond: noise, not a regression.
      {"tiny latencies", [](json::object& r) { r["latency_ms"].as_object()["p50"] = 5.9; }, "latency p50", "same",
       false, 0},
      {"open max up", [](json::object& r) { r["streams"].as_object()["open_ms"].as_object()["max"] = 400; },
       "open time max", "worse", true, 0},
      {"one delivery lost", [](json::object& r) { r["deliveries"].as_object()["lost"] = 1; }, "deliveries lost",
       "worse", true, 0},
      {"gripd holds more per stream",
       [](json::object& r) { r["processes"].as_array()[1].as_object()["peak_resident_kib"] = 50000; },
       "memory per stream, gripd", "worse", true, 0},
      // Memory as the summary gives it: what the streams added to the size before they opened.
      {"gripd was bigger before its streams opened",
       [](json::object& r) { r["processes"].as_array()[1].as_object()["base_resident_kib"] = 20000; },
       "memory per stream, gripd", "better", false, 0},
      {"a delivery did not arrive", [](json::object& r) { r["deliveries"].as_object()["not_arrived"] = 3; },
       "deliveries not arrived", "worse", true, 0},
      {"a delivery corrupted", [](json::object& r) { r["deliveries"].as_object()["corrupted"] = 1; },
       "deliveries corrupted", "worse", true, 0},
      {"an event skipped", [](json::object& r) { r["events"].as_object()["published"] = 9; },
       "events skipped (not published)", "worse", true, 0},
      // A failed new run is a regression whatever its figures say.
      {"the new run failed",
       [](json::object& r) {
         // No figure is touched, so p99 keeps its verdict and the result alone raises the
         // regression flag.
         r["result"] = "failed";
         r["reasons"] = json::array{"110000 deliveries not arrived"};
       },
       "latency p99", "same", true, 0},
      {"client uses more CPU per delivery",
       [](json::object& r) { r["processes"].as_array()[0].as_object()["cpu_s"] = 2.0; }, "CPU per delivery, client",
       "worse", true, 0},
      // Twice the streams and twice the memory: the same per stream, with a warning.
      {"a bigger run",
       [](json::object& r) {
         r["streams"].as_object()["requested"] = 2000;
         r["processes"].as_array()[1].as_object()["streams"] = 2000;
         // 80000 KiB over 2000 streams is again 40 KiB each. The one warning is for the different
         // size of the run.
         r["processes"].as_array()[1].as_object()["peak_resident_kib"] = 80000;
       },
       "memory per stream, gripd", "same", false, 1},
      {"other settings",
       [](json::object& r) {
         r["events"].as_object()["rate_per_s"] = 5;
         r["proxy"] = json::object{{"lines_received", 3}};
       },
       "latency p50", "same", false, 2},
      // Options beyond those the figures show, as report.json's settings hold them.
      {"another transport and pace",
       [](json::object& r) {
         // Taken by reference, so that the edits land in the report and not in a copy. Three
         // settings change but two warnings are expected: the transport and the pace count, the
         // junit file name does not.
         json::object& settings = r["settings"].as_object();
         settings["transport"] = "longpoll";
         settings["open_rate_per_s"] = 100;
         settings["junit"] = "ci.xml";
       },
       "latency p50", "same", false, 2},
      {"a figure the old run lacks", [](json::object& r) { r["latency_ms"].as_object().erase("max"); }, "latency max",
       "n/a", false, 0},
  };
  for (const Case& c : cases) {
    // A fresh report for each case, since the change is made in place.
    json::object after = report();
    c.change(after);
    rig::Comparison result = rig::compareReports({report()}, {after}, 10);
    EXPECT_EQ(figure(result, c.figure).verdict, c.verdict) << c.what;
    EXPECT_EQ(result.regression, c.regression) << c.what;
    EXPECT_EQ(result.warnings.size(), c.warnings) << c.what;
  }
}

// Repeats on each side: a change counts only beyond the spread they show.
TEST(Compare, RepeatsSetTheNoiseAChangeMustExceed) {
  auto withP99 = [](double p99) {
    json::object r = report();
    r["latency_ms"].as_object()["p99"] = p99;
    return r;
  };
  // Old runs of 20, 26 and 32 ms: a new median of 29 ms is 45% up, within their range of 12 ms.
  std::vector<json::object> old{withP99(20), withP99(26), withP99(32)};
  // One run on each side shows no spread, so only the threshold applies: 20 to 29 ms is 45% up and
  // worse.
  rig::Comparison noisy = rig::compareReports({withP99(20)}, {withP99(29)}, 10);
  EXPECT_EQ(figure(noisy, "latency p99").verdict, "worse");
  // The medians are 26 and 29 ms. That is about 11.5% up, beyond the 10% threshold, so it is the
  // old runs' range of 12 ms that keeps the verdict at the same.
  rig::Comparison repeated = rig::compareReports(old, {withP99(29), withP99(27), withP99(35)}, 10);
  EXPECT_EQ(figure(repeated, "latency p99").before, 26);
  EXPECT_EQ(figure(repeated, "latency p99").after, 29);
  EXPECT_EQ(figure(repeated, "latency p99").verdict, "same");
  EXPECT_FALSE(repeated.regression);
  // Doubled: beyond any spread.
  rig::Comparison doubled = rig::compareReports(old, {withP99(52), withP99(50), withP99(56)}, 10);
  // From a median of 26 to one of 52 ms is 26 ms more, over twice the old range.
  EXPECT_EQ(figure(doubled, "latency p99").verdict, "worse");
  EXPECT_TRUE(doubled.regression);
  // An old run that failed is named; it makes no regression of the new ones.
  json::object failed = withP99(26);
  failed["result"] = "failed";
  rig::Comparison warned = rig::compareReports({failed}, {withP99(26)}, 10);
  EXPECT_FALSE(warned.regression);
  // Stops the test here if there is no warning, as the next line reads the first one. Runs are
  // numbered from 1 in the text.
  ASSERT_EQ(warned.warnings.size(), 1u);
  EXPECT_NE(warned.warnings[0].find("old run 1 failed"), std::string::npos);
}

// The statuses a script can rely on: 0 for no regression, 1 for a regression, 2 when the
// comparison could not be made because of bad arguments or unreadable reports.
TEST(Compare, TheCommandsExitStatusTellsCI) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("rig-compare-" + std::to_string(getpid()));
  fs::create_directories(dir / "old");
  fs::create_directories(dir / "new");
  json::object slower = report();
  slower["latency_ms"].as_object()["p99"] = 30;
  std::ofstream(dir / "old" / "report.json") << json::serialize(report());
  std::ofstream(dir / "new" / "report.json") << json::serialize(slower);
  // One file is cut off in the middle of its JSON; the next is valid JSON but no report. Both must
  // give 2, so that a broken input is not taken for a regression.
  std::ofstream(dir / "broken.json") << "{\"streams\": ";
  std::ofstream(dir / "other.json") << "{\"a\": 1}";

  // A run may be named by its folder or by the report file itself; both lead to the same report
  // here.
  EXPECT_EQ(rig::compareCommand({(dir / "old").string(), (dir / "old" / "report.json").string()}), 0);
  EXPECT_EQ(rig::compareCommand({(dir / "old").string(), (dir / "new").string()}), 1);
  EXPECT_TRUE(fs::exists(dir / "new" / "compare.html"));
  // The same 50% rise that gave 1 above passes once 60% is allowed.
  EXPECT_EQ(rig::compareCommand({"--max-slower", "60", (dir / "old").string(), (dir / "new").string()}), 0);
  EXPECT_EQ(rig::compareCommand({(dir / "old").string(), (dir / "broken.json").string()}), 2);
  EXPECT_EQ(rig::compareCommand({(dir / "old").string(), (dir / "other.json").string()}), 2);
  EXPECT_EQ(rig::compareCommand({(dir / "old").string(), (dir / "missing").string()}), 2);
  EXPECT_EQ(rig::compareCommand({(dir / "old").string()}), 2);
  EXPECT_EQ(rig::compareCommand({"--max-slower", "x", (dir / "old").string(), (dir / "new").string()}), 2);
  // Several runs a side, split by "--".
  std::string old = (dir / "old").string(), now = (dir / "new").string();
  EXPECT_EQ(rig::compareCommand({old, old, "--", old, old}), 0);
  EXPECT_EQ(rig::compareCommand({old, old, "--", now, now}), 1);
  // A separator with nothing after it leaves the new side empty, which is an error and not a pass.
  EXPECT_EQ(rig::compareCommand({old, old, "--"}), 2);
  json::object failed = report();
  failed["result"] = "failed";
  std::ofstream(dir / "failed.json") << json::serialize(failed);
  // The figures equal the old run's, so the 1 comes from the failed result alone.
  EXPECT_EQ(rig::compareCommand({old, (dir / "failed.json").string()}), 1);
  std::string html = [&] {
    // The page is written to the folder of the new report, here the top one since failed.json lies
    // there.
    std::ifstream in(dir / "compare.html");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  EXPECT_NE(html.find("1000 streams, 10 events at 2/s, 32 bytes, embedded"), std::string::npos) << html;
  EXPECT_NE(html.find("class=\"worse\">failed</td>"), std::string::npos) << html;
  fs::remove_all(dir);
}

}  // namespace
