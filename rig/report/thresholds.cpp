/*
 * Measures a finished run against its thresholds and writes the outcome as JUnit XML. For each
 * threshold checkThresholds asks valueOf for the figure as a number and as text, then holds
 * compares the number with the limit. A figure the run cannot supply travels as NaN with the
 * reason as its text, and counts as not held. junitXml works from those results and the verdict
 * alone, so the thresholds have to be checked first.
 */
#include "rig/report/thresholds.hpp"

#include <cmath>
#include <cstdio>
#include <map>

#include "rig/report/detail/figures.hpp"
#include "rig/report/detail/svg_chart.hpp"
#include "rig/report/report.hpp"

namespace rig {

using namespace detail;

namespace {

// An operator that is none of the five tested is taken as "!=". Equality is exact, which suits
// counts better than computed rates.
bool holds(double value, const std::string& op, double limit) {
  if (op == "<") return value < limit;
  if (op == "<=") return value <= limit;
  if (op == ">") return value > limit;
  if (op == ">=") return value >= limit;
  if (op == "==") return value == limit;
  return value != limit;
}

// The figure's value in its base unit, and as the summary writes it; NaN
// when the run has none (no delivery, no stream of that role).
std::pair<double, std::string> valueOf(const RunFacts& facts, const std::string& figure) {
  const Counts& c = facts.counts;
  const Stats& l = facts.accounting->latency();
  // Times are compared in microseconds, so a limit on one has to be in microseconds too; the
  // formatted text is only for show.
  auto time = [](std::int64_t micros) { return std::pair{static_cast<double>(micros), formatMicros(micros)}; };
  auto count = [](std::uint64_t n) { return std::pair{static_cast<double>(n), std::to_string(n)}; };
  auto none = [](const char* why) { return std::pair{std::nan(""), std::string(why)}; };
  static const std::map<std::string, double> percent{{"p50", 50}, {"p90", 90}, {"p99", 99}, {"p999", 99.9}};
  if (auto p = percent.find(figure); p != percent.end()) {
    // A percentile of no samples would pass for a real latency, so an empty set is answered with
    // NaN instead.
    return l.count() ? time(l.percentileMicros(p->second)) : none("no deliveries");
  }
  if (figure == "max") return l.count() ? time(l.maxMicros()) : none("no deliveries");
  // Tested before the "open_" prefix below, which would otherwise take this name for an open time.
  if (figure == "open_rate") {
    std::vector<std::int64_t> opens = facts.accounting->openTimes();
    if (opens.size() < 2) return none("fewer than two streams opened");
    double rate = openingRate(opens);
    return {rate, fixed(rate, 1) + "/s"};
  }
  // Of the names with this prefix, open_max and open_p50 are picked out and any other gets the
  // 99th percentile. Taking the last element as the maximum relies on openTimes giving them in
  // ascending order.
  if (figure.rfind("open_", 0) == 0) {
    std::vector<std::int64_t> opens = facts.accounting->openTimes();
    if (opens.empty()) return none("no stream opened");
    return time(figure == "open_max" ? opens.back() : percentileOf(opens, figure == "open_p50" ? 50 : 99));
  }
  if (figure == "publish_rate") {
    if (facts.counts.published < 2) return none("fewer than two events published");
    double rate = facts.accounting->achievedRate();
    return {rate, fixed(rate, 2) + "/s"};
  }
  if (figure == "reconnect_back") {
    if (!facts.reconnect) return none("no reconnect");
    // When some stream never came back there is no time to compare, so a bound on it fails
    // whatever its limit.
    if (!facts.reconnect->backAfterSeconds) return none("not every stream came back");
    // Seconds become whole microseconds like the other times: 2.5 s is compared as 2500000.
    return time(std::llround(*facts.reconnect->backAfterSeconds * 1e6));
  }
  const auto& cost = facts.intermediaryCost;
  if (figure == "cpu_intermediary") {
    std::optional<double> us = cost ? cpuPerDelivery(*cost) : std::nullopt;
    if (!us) return none("not measured");
    return {*us, fixed(*us, 1) + " us"};
  }
  // This exact name has to come before the "memory_" prefix, which would look for a role called
  // "intermediary".
  if (figure == "memory_intermediary") {
    std::optional<double> kib = cost ? kibPerHeldStream(*cost) : std::nullopt;
    if (!kib) return none("not measured");
    return {*kib, fixed(*kib, 2) + " KiB/stream"};
  }
  // What follows the seven characters of "memory_" is the role to look up: "memory_client" asks
  // for "client".
  if (figure.rfind("memory_", 0) == 0) {
    std::optional<double> kib = kibPerStream(facts, figure.substr(7));
    if (!kib) return none("not measured");
    return {*kib, fixed(*kib, 2) + " KiB/stream"};
  }
  const Deliveries& d = c.deliveries;
  if (figure == "opened") return count(static_cast<std::uint64_t>(c.opened));
  if (figure == "published") return count(static_cast<std::uint64_t>(c.published));
  if (figure == "received") return count(d.received);
  if (figure == "skipped") return count(c.skipped);
  if (figure == "lost") return count(c.lost);
  if (figure == "lost_died") return count(c.lostDied);
  if (figure == "over_delivered") return count(c.overDelivered);
  if (figure == "stalls") return count(facts.stalls.size());
  // Churn's count is used when there was churn, else the reconnect's, else 0; the two are not
  // added up.
  if (figure == "in_flight")
    return count(facts.churn ? facts.churn->inFlight : facts.reconnect ? facts.reconnect->inFlight : 0);
  if (figure == "between_polls") return count(facts.betweenPolls);
  if (figure == "not_arrived") return count(c.notArrived);
  if (figure == "corrupted") return count(d.corrupted);
  if (figure == "duplicated") return count(d.duplicated);
  if (figure == "out_of_order") return count(d.outOfOrder);
  if (figure == "unexpected") return count(d.unexpected);
  if (figure == "before_stamp") return count(c.beforeStamp);
  if (figure == "failed") return count(static_cast<std::uint64_t>(c.failed));
  if (figure == "ended_early") return count(static_cast<std::uint64_t>(c.endedEarly));
  // Any name not matched above ends here as the number of deaths, so a new figure needs its own
  // branch before this line.
  return count(facts.deaths.size());
}

}  // namespace

std::vector<ThresholdResult> checkThresholds(const RunFacts& facts) {
  std::vector<ThresholdResult> results;
  // Without an accounting there is nothing to measure, and the thresholds give no results rather
  // than failed ones.
  if (!facts.accounting) return results;
  for (const Threshold& t : facts.thresholds) {
    auto [value, text] = valueOf(facts, t.figure);
    // The NaN test is needed for "!=", which is true of NaN and would let a missing figure pass.
    bool held = !std::isnan(value) && holds(value, t.op, t.limit);
    results.push_back({t, held, thresholdFigureName(t.figure) + " " + text});
  }
  return results;
}

std::string junitXml(const std::vector<ThresholdResult>& results, bool ok, const std::vector<std::string>& reasons,
                     double seconds) {
  // The verdict is a test case of its own. With three thresholds, one of them not held, and a
  // failed verdict, the suite reports 4 tests and 2 failures.
  std::size_t failures = ok ? 0 : 1;
  for (const ThresholdResult& r : results) failures += r.held ? 0 : 1;
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n<testsuite name=\"rig\" tests=\"" +
                    std::to_string(results.size() + 1) + "\" failures=\"" + std::to_string(failures) + "\" time=\"" +
                    time + "\">\n";
  std::string why;
  for (const std::string& r : reasons) why += (why.empty() ? "" : "; ") + r;
  xml += "  <testcase classname=\"rig\" name=\"verdict\">";
  // Reasons and figures are escaped because they land inside XML attributes and text.
  if (!ok) xml += "<failure message=\"" + escapeHtml(why) + "\"/>";
  xml += "</testcase>\n";
  for (const ThresholdResult& r : results) {
    xml += "  <testcase classname=\"rig.threshold\" name=\"" + escapeHtml(r.threshold.text) + "\">";
    if (!r.held) xml += "<failure message=\"" + escapeHtml(r.value) + "\"/>";
    // The measured figure is written for thresholds that held as well, so a passing case still
    // shows its value.
    xml += "<system-out>" + escapeHtml(r.value) + "</system-out></testcase>\n";
  }
  return xml + "</testsuite>\n</testsuites>\n";
}

}  // namespace rig
