// rig compare: which changes between two runs count as regressions.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>

#include "rig/report/compare.hpp"

namespace {

namespace json = boost::json;

json::object report() {
  return json::parse(R"({
    "result": "ok", "intermediary": "embedded", "seconds": 10,
    "streams": {"requested": 1000, "opened": 1000, "failed": 0, "open_ms": {"p50": 100, "p99": 200, "max": 250}},
    "events": {"requested": 10, "published": 10, "rate_per_s": 2, "size": 32},
    "deliveries": {"expected": 10000, "received": 10000, "lost": 0},
    "latency_ms": {"p50": 5, "p99": 20, "max": 40},
    "proxy": null,
    "processes": [
      {"name": "client-1", "role": "client", "streams": 1000, "peak_resident_kib": 20000, "cpu_s": 1.0},
      {"name": "gripd-1", "role": "gripd", "streams": 1000, "peak_resident_kib": 40000, "cpu_s": 0.5},
      {"name": "server", "role": "server", "streams": 0, "peak_resident_kib": 3000, "cpu_s": 0.01}],
    "rig": {"cpu_s": 0.2, "cpu_share": 0.1}
  })")
      .as_object();
}

const rig::ComparedFigure& figure(const rig::Comparison& c, const std::string& name) {
  for (const auto& f : c.figures) {
    if (f.name == name) return f;
  }
  static rig::ComparedFigure missing{"missing", "", 0, 0, "missing"};
  return missing;
}

struct Case {
  const char* what;
  std::function<void(json::object&)> change;  // made to the new run
  const char* figure;
  const char* verdict;
  bool regression;
  std::size_t warnings;
};

TEST(Compare, JudgesEachFigureAgainstTheThreshold) {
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
       "peak memory per stream, gripd", "worse", true, 0},
      {"client uses more CPU per delivery",
       [](json::object& r) { r["processes"].as_array()[0].as_object()["cpu_s"] = 2.0; }, "CPU per delivery, client",
       "worse", true, 0},
      // Twice the streams and twice the memory: the same per stream, with a warning.
      {"a bigger run",
       [](json::object& r) {
         r["streams"].as_object()["requested"] = 2000;
         r["processes"].as_array()[1].as_object()["peak_resident_kib"] = 80000;
       },
       "peak memory per stream, gripd", "same", false, 1},
      {"other settings",
       [](json::object& r) {
         r["events"].as_object()["rate_per_s"] = 5;
         r["proxy"] = json::object{{"lines_received", 3}};
       },
       "latency p50", "same", false, 2},
      {"a figure the old run lacks", [](json::object& r) { r["latency_ms"].as_object().erase("max"); }, "latency max",
       "n/a", false, 0},
  };
  for (const Case& c : cases) {
    json::object after = report();
    c.change(after);
    rig::Comparison result = rig::compareReports(report(), after, 10);
    EXPECT_EQ(figure(result, c.figure).verdict, c.verdict) << c.what;
    EXPECT_EQ(result.regression, c.regression) << c.what;
    EXPECT_EQ(result.warnings.size(), c.warnings) << c.what;
  }
}

TEST(Compare, TheCommandsExitStatusTellsCI) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("rig-compare-" + std::to_string(getpid()));
  fs::create_directories(dir / "old");
  fs::create_directories(dir / "new");
  json::object slower = report();
  slower["latency_ms"].as_object()["p99"] = 30;
  std::ofstream(dir / "old" / "report.json") << json::serialize(report());
  std::ofstream(dir / "new" / "report.json") << json::serialize(slower);
  std::ofstream(dir / "broken.json") << "{\"streams\": ";
  std::ofstream(dir / "other.json") << "{\"a\": 1}";

  EXPECT_EQ(rig::compareCommand({(dir / "old").string(), (dir / "old" / "report.json").string()}), 0);
  EXPECT_EQ(rig::compareCommand({(dir / "old").string(), (dir / "new").string()}), 1);
  EXPECT_TRUE(fs::exists(dir / "new" / "compare.html"));
  EXPECT_EQ(rig::compareCommand({"--max-slower", "60", (dir / "old").string(), (dir / "new").string()}), 0);
  EXPECT_EQ(rig::compareCommand({(dir / "old").string(), (dir / "broken.json").string()}), 2);
  EXPECT_EQ(rig::compareCommand({(dir / "old").string(), (dir / "other.json").string()}), 2);
  EXPECT_EQ(rig::compareCommand({(dir / "old").string(), (dir / "missing").string()}), 2);
  EXPECT_EQ(rig::compareCommand({(dir / "old").string()}), 2);
  EXPECT_EQ(rig::compareCommand({"--max-slower", "x", (dir / "old").string(), (dir / "new").string()}), 2);
  fs::remove_all(dir);
}

}  // namespace
