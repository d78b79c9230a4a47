/*
 * Judges new test runs against old ones and reports whether anything got worse. compareCommand
 * reads the arguments, loads the reports and passes them to compareReports, which draws named
 * figures from each, takes the median per side and gives each figure a verdict. The resulting
 * Comparison is then rendered twice, as a text table and as an HTML page. A value a report does
 * not have travels as NaN from the lookup to the verdict, where it becomes "n/a", so reports with
 * different contents can still be compared.
 */
#include "rig/report/compare.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "platform/core/options.hpp"
#include "rig/report/detail/summary_values.hpp"
#include "rig/report/detail/svg_chart.hpp"
#include "rig/report/html_report.hpp"
#include "rig/report/write_file.hpp"

namespace rig {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using summary::fixed;
using summary::none;
using summary::number;

// The order here is the order of the CPU rows in the output.
constexpr const char* roles[] = {"client", "gripd", "server", "proxy", "rig"};

// The number at a path of keys, or NaN.
double find(const json::object& o, std::initializer_list<std::string_view> keys) {
  // at becomes null once a value on the path is not an object, so a further key ends in NaN. The
  // last key's value may be of another kind, and number() judges it.
  const json::object* at = &o;
  const json::value* v = nullptr;
  for (std::string_view key : keys) {
    if (!at) return none;
    v = at->if_contains(key);
    if (!v) return none;
    at = v->is_object() ? &v->get_object() : nullptr;
  }
  return number(v);
}

// A missing key gives an empty string, and a value that is not a string gives its JSON text: 5
// becomes "5" and null becomes "null".
std::string textAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return "";
  return v->is_string() ? std::string(v->get_string()) : json::serialize(*v);
}

// Per role: peak resident KiB summed over its processes, and CPU seconds.
struct RoleUse {
  double peakKiB = none;
  double cpuSeconds = none;
};

std::map<std::string, RoleUse> useByRole(const json::object& r) {
  std::map<std::string, RoleUse> use;
  // A sum starts as NaN, meaning that nothing was measured. The first real value replaces it and
  // later ones add to it, so a role without values stays NaN instead of showing 0.
  auto add = [](double& sum, double value) {
    if (std::isnan(value)) return;
    sum = std::isnan(sum) ? value : sum + value;
  };
  if (const json::value* processes = r.if_contains("processes"); processes && processes->is_array()) {
    for (const json::value& p : processes->get_array()) {
      if (!p.is_object()) continue;
      const json::object& o = p.get_object();
      RoleUse& u = use[textAt(o, "role")];
      add(u.peakKiB, find(o, {"peak_resident_kib"}));
      add(u.cpuSeconds, find(o, {"cpu_s"}));
    }
  }
  // The rig's CPU time has its own place in the report, and this replaces any sum made above. The
  // subscript also creates the entry, so the rig has a row even when its time is NaN.
  use["rig"].cpuSeconds = find(r, {"rig", "cpu_s"});
  // The rig's own peak is in the sampled series, when the report has them.
  if (const json::value* series = r.if_contains("series"); series && series->is_object()) {
    if (const json::value* processes = series->get_object().if_contains("processes");
        processes && processes->is_array()) {
      for (const json::value& p : processes->get_array()) {
        if (!p.is_object() || textAt(p.get_object(), "role") != "rig") continue;
        const json::value* kib = p.get_object().if_contains("resident_kib");
        if (!kib || !kib->is_array()) continue;
        for (const json::value& k : kib->get_array()) {
          double v = number(&k);
          if (!std::isnan(v)) use["rig"].peakKiB = std::isnan(use["rig"].peakKiB) ? v : std::max(use["rig"].peakKiB, v);
        }
      }
    }
  }
  return use;
}

// The change relative to the old median: 200 to 230 gives "+15.0%". An old value of 0 has no
// percentage, so growth from it is "new". Only the plus needs adding, as a negative number brings
// its own sign.
std::string changeText(const ComparedFigure& f) {
  if (std::isnan(f.before) || std::isnan(f.after)) return "-";
  if (f.before == 0) return f.after == 0 ? "0%" : "new";
  return (f.after >= f.before ? "+" : "") + fixed((f.after - f.before) / f.before * 100, 1) + "%";
}

// Counts are shown whole, milliseconds to one decimal and the other units to two.
int decimalsOf(const std::string& unit) { return unit == "deliveries" || unit == "events" ? 0 : unit == "ms" ? 1 : 2; }

// A side's value as the table shows it: the median, and half the range of
// the repeats when there are several.
std::string sideText(double median, double spread, std::size_t runs, const std::string& unit) {
  int d = decimalsOf(unit);
  // For a median of 12 ms and a range of 3 over several runs this gives "12.0 +-1.5".
  if (runs < 2 || std::isnan(median)) return fixed(median, d);
  return fixed(median, d) + " +-" + fixed(spread / 2, d);
}

// Takes its own copy to sort. The NaNs must go first, because they compare false with everything
// and std::sort needs a consistent order. An even count gives the mean of the middle two, so 10
// and 14 give 12.
double median(std::vector<double> values) {
  std::erase_if(values, [](double v) { return std::isnan(v); });
  if (values.empty()) return none;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The full range from lowest to highest. Fewer than two values show no variation, so the result is
// 0 and adds nothing to the noise allowed for.
double spread(std::vector<double> values) {
  std::erase_if(values, [](double v) { return std::isnan(v); });
  if (values.size() < 2) return 0;
  auto [low, high] = std::minmax_element(values.begin(), values.end());
  return *high - *low;
}

// One figure of a run, and the change below which it does not count.
struct Figure {
  // Also the key that joins a figure across runs, so the same measurement must carry the same text
  // in each of them.
  std::string name;
  std::string unit;
  double value;
  double floor;  // 0: a count of faults, worse whenever it grows
};

// Resident memory per stream as the summary gives it: peak less the size
// before the streams opened, over the streams held.
double kibPerStream(const json::object& r, const std::string& role) {
  // A figure the report already holds is preferred; the rest works it out from the process list.
  double kept = find(r, {"memory", role + "_kib_per_stream"});
  if (!std::isnan(kept)) return kept;
  double kib = 0, streams = 0;
  if (const json::value* processes = r.if_contains("processes"); processes && processes->is_array()) {
    for (const json::value& p : processes->get_array()) {
      if (!p.is_object() || textAt(p.get_object(), "role") != role) continue;
      double base = find(p.get_object(), {"base_resident_kib"});
      // The order of the arguments matters: with a NaN peak std::max returns its first, 0, and the
      // process adds no memory. Two processes with peaks of 5000 and 7000, bases of 1000 and 100
      // streams each give 10000 / 200 = 50 KiB per stream.
      kib += std::max(0.0, find(p.get_object(), {"peak_resident_kib"}) - (std::isnan(base) ? 0 : base));
      // A process without a stream count makes the sum NaN, which fails the test below, so the
      // figure becomes NaN rather than one based on part of the streams.
      streams += find(p.get_object(), {"streams"});
    }
  }
  return streams > 0 && kib > 0 ? kib / streams : none;
}

// The figures of one report in display order. The last member of each is its floor: 1 ms for times
// and 0.5 for memory and CPU, so that tiny values do not swing the verdict, or 0 for counts of
// faults.
std::vector<Figure> figuresOf(const json::object& r) {
  std::vector<Figure> out;
  for (const char* p : {"p50", "p99", "max"}) {
    out.push_back({std::string("open time ") + p, "ms", find(r, {"streams", "open_ms", p}), 1});
  }
  for (const char* p : {"p50", "p99", "max"}) {
    out.push_back({std::string("latency ") + p, "ms", find(r, {"latency_ms", p}), 1});
  }
  out.push_back({"deliveries lost", "deliveries", find(r, {"deliveries", "lost"}), 0});
  out.push_back({"deliveries not arrived", "deliveries", find(r, {"deliveries", "not_arrived"}), 0});
  out.push_back({"deliveries corrupted", "deliveries", find(r, {"deliveries", "corrupted"}), 0});
  out.push_back({"deliveries skipped (dropped on the way)", "deliveries", find(r, {"deliveries", "skipped"}), 0});
  // Worked out from two values, and NaN if either is missing.
  out.push_back({"events skipped (not published)", "events",
                 find(r, {"events", "requested"}) - find(r, {"events", "published"}), 0});
  for (const char* role : {"client", "gripd"}) {
    out.push_back({std::string("memory per stream, ") + role, "KiB", kibPerStream(r, role), 0.5});
  }
  auto use = useByRole(r);
  double delivered = find(r, {"deliveries", "received"});
  for (const char* role : roles) {
    // A role the report does not mention gets no row at all.
    if (!use.count(role)) continue;
    // Seconds to microseconds per delivery: 2 s over 500000 deliveries is 4 us. Without
    // deliveries, or without their count, there is nothing to divide by.
    double cpu = delivered > 0 ? use[role].cpuSeconds / delivered * 1e6 : none;
    out.push_back({std::string("CPU per delivery, ") + role, "us", cpu, 0.5});
  }
  // The intermediary's own figures, where the run measured them.
  for (auto [name, unit, key] : {std::tuple{"intermediary CPU per delivery", "us", "cpu_us_per_delivery"},
                                 std::tuple{"intermediary memory per held stream", "KiB", "kib_per_held_stream"}}) {
    double v = find(r, {"intermediary_cost", key});
    if (!std::isnan(v)) out.push_back({name, unit, v, 0.5});
  }
  return out;
}

// A missing number becomes "?", which equals another "?" when settings are compared, whereas NaN
// differs even from itself. %g keeps six significant digits, so 1000000 is shown as 1e+06.
std::string numberText(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return std::isnan(v) ? std::string("?") : std::string(text);
}

// Describes a run from its report alone. The path is not in there, so compareCommand fills it in
// afterwards.
RunLine lineOf(const json::object& r) {
  RunLine line;
  const json::value* run = r.if_contains("run");
  if (run && run->is_object()) line.date = textAt(run->get_object(), "date");
  line.result = textAt(r, "result");
  line.settings = numberText(find(r, {"streams", "requested"})) + " streams, " +
                  numberText(find(r, {"events", "requested"})) + " events at " +
                  numberText(find(r, {"events", "rate_per_s"})) + "/s, " + numberText(find(r, {"events", "size"})) +
                  " bytes, " + textAt(r, "intermediary");
  return line;
}

std::string reasonsOf(const json::object& r) {
  std::string text;
  if (const json::value* reasons = r.if_contains("reasons"); reasons && reasons->is_array()) {
    for (const json::value& reason : reasons->get_array()) {
      // Checked before a reason is added, so the text stops growing once past 200 characters but
      // the last reason is kept whole.
      if (text.size() > 200) break;
      text += (text.empty() ? "" : "; ") + (reason.is_string() ? std::string(reason.get_string()) : "");
    }
  }
  return text.empty() ? "no reason given" : text;
}

}  // namespace

// Accepts a report folder or the file itself. On an error the object returned is empty and must
// not be compared.
std::pair<json::object, platform::Error> loadReport(const std::string& path) {
  fs::path file = fs::is_directory(path) ? fs::path(path) / "report.json" : fs::path(path);
  std::ifstream in(file);
  if (!in) return {{}, platform::Error("cannot read " + file.string())};
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value value = json::parse(text.str(), ec);
  if (ec) return {{}, platform::Error(file.string() + " is not JSON: " + ec.message())};
  if (!value.is_object()) return {{}, platform::Error(file.string() + " is not a report: not a JSON object")};
  // These keys tell a report from other JSON. Only their presence is checked, as the lookups cope
  // with values of an unexpected kind.
  for (const char* key : {"streams", "deliveries", "latency_ms", "processes"}) {
    if (!value.get_object().contains(key)) {
      return {{}, platform::Error(file.string() + " is not a report: it has no \"" + std::string(key) + "\"")};
    }
  }
  return {std::move(value.get_object()), {}};
}

Comparison compareReports(const std::vector<json::object>& before, const std::vector<json::object>& after,
                          double maxSlowerPercent) {
  Comparison c;
  // A new run whose result is not "ok" is a failure and makes the comparison a regression whatever
  // its figures say. An old one that failed only brings a warning below. Runs are numbered from 1
  // in the order given.
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (textAt(after[i], "result") == "ok") continue;
    c.failures.push_back("new run " + std::to_string(i + 1) + " " +
                         (textAt(after[i], "result").empty() ? "has no result" : "failed") + ": " +
                         reasonsOf(after[i]));
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (textAt(before[i], "result") != "ok") {
      c.warnings.push_back("old run " + std::to_string(i + 1) + " failed (" + reasonsOf(before[i]) + ")");
    }
  }
  // Figures by name, each side's values in run order.
  std::vector<std::string> names;
  // A map sorts by name, so names keeps the order in which figures were first met.
  std::map<std::string, Figure> kind;
  std::map<std::string, std::vector<double>> old, now;
  auto gather = [&](const std::vector<json::object>& runs, std::map<std::string, std::vector<double>>& into) {
    for (const json::object& r : runs) {
      for (const Figure& f : figuresOf(r)) {
        // Has to come before the emplace, after which the name would look known and never be
        // listed.
        if (!kind.count(f.name)) names.push_back(f.name);
        kind.emplace(f.name, f);
        // NaN values go in as well; median and spread leave them out.
        into[f.name].push_back(f.value);
      }
    }
  };
  // The old runs go first, so a figure found only in the new ones comes after all of theirs.
  gather(before, old);
  gather(after, now);
  for (const std::string& name : names) {
    const Figure& f = kind[name];
    // The subscript makes an empty list for a side without this figure. Its median is then NaN and
    // the verdict "n/a", which is no regression.
    ComparedFigure cf{name, f.unit, median(old[name]), median(now[name]), spread(old[name]), spread(now[name]), "same"};
    double noise = std::max(cf.beforeSpread, cf.afterSpread);
    if (std::isnan(cf.before) || std::isnan(cf.after)) {
      cf.verdict = "n/a";
    } else if (f.floor == 0) {
      cf.verdict = cf.after > cf.before ? "worse" : cf.after < cf.before ? "better" : "same";
    } else {
      // The largest of the three allowances wins, and a change must exceed it. From 20 ms at 10
      // percent the share is 2 and the floor 1; if one side's repeats range over 3, then 22.5 is
      // the same and 23.5 is worse. From 4 ms the share is only 0.4, so without noise the floor of
      // 1 decides.
      double limit = std::max({std::abs(cf.before) * maxSlowerPercent / 100, f.floor, noise});
      if (cf.after - cf.before > limit) cf.verdict = "worse";
      if (cf.before - cf.after > limit) cf.verdict = "better";
    }
    c.regression = c.regression || cf.verdict == "worse";
    c.figures.push_back(std::move(cf));
  }
  // Added after the figures, so a failed new run counts even when every figure held.
  c.regression = c.regression || !c.failures.empty();

  for (const json::object& r : before) c.before.push_back(lineOf(r));
  for (const json::object& r : after) c.after.push_back(lineOf(r));
  // Settings are compared between the first run of each side: repeats share them.
  if (!before.empty() && !after.empty()) {
    const json::object& b = before.front();
    const json::object& a = after.front();
    // A difference only warns: the verdicts stand, but the reader learns that the runs were not
    // alike.
    auto differ = [&](const std::string& what, const std::string& was, const std::string& is) {
      if (was != is) {
        c.warnings.push_back(what + " differ (old " + was + ", new " + is +
                             "): the figures compare runs of different kinds");
      }
    };
    differ("streams", numberText(find(b, {"streams", "requested"})), numberText(find(a, {"streams", "requested"})));
    for (const char* key : {"requested", "rate_per_s", "size"}) {
      differ(std::string("events ") + key, numberText(find(b, {"events", key})), numberText(find(a, {"events", key})));
    }
    differ("intermediaries", textAt(b, "intermediary"), textAt(a, "intermediary"));
    // A missing entry and a null one both mean off, so reports of either form agree.
    auto proxyOf = [](const json::object& r) {
      const json::value* p = r.if_contains("proxy");
      return std::string(p && !p->is_null() ? "on" : "off");
    };
    differ("proxy settings", proxyOf(b), proxyOf(a));
    // The rest of the options that shape a run, where both reports hold them
    // (older ones have fewer); those above, and where the results went, aside.
    const json::value* was = b.if_contains("settings");
    const json::value* is = a.if_contains("settings");
    if (was && is && was->is_object() && is->is_object()) {
      static const std::set<std::string_view> aside{"streams",      "events", "rate_per_s", "size",
                                                    "intermediary", "proxy",  "junit",      "metrics"};
      for (const auto& [key, value] : is->get_object()) {
        const json::value* old = was->get_object().if_contains(key);
        // Only options present on both sides are compared. The loop goes over the new report's
        // keys, so one held by the old report alone is not looked at.
        if (!old || aside.count(key)) continue;
        auto shown = [](const json::value& v) {
          return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
        };
        differ(std::string(key), shown(*old), shown(value));
      }
    }
  }
  return c;
}

// The title and the rows share one format to line up. The widths are minimums, so a longer name
// pushes its row to the right, and snprintf cuts a row that would overrun the buffer.
std::string comparisonTable(const Comparison& c) {
  std::string out;
  char line[320];
  std::snprintf(line, sizeof line, "%-40s %16s %16s %11s  %s\n", "figure", "old", "new", "change", "verdict");
  out += line;
  for (const ComparedFigure& f : c.figures) {
    std::snprintf(line, sizeof line, "%-40s %16s %16s %11s  %s\n", (f.name + " (" + f.unit + ")").c_str(),
                  sideText(f.before, f.beforeSpread, c.before.size(), f.unit).c_str(),
                  sideText(f.after, f.afterSpread, c.after.size(), f.unit).c_str(), changeText(f).c_str(),
                  f.verdict.c_str());
    out += line;
  }
  // Explains the +- values, which sideText writes only for a side with several runs.
  if (c.before.size() > 1 || c.after.size() > 1) {
    out += "(each side the median of its runs, " + std::to_string(c.before.size()) + " old and " +
           std::to_string(c.after.size()) + " new, +- half their range)\n";
  }
  for (const std::string& w : c.warnings) out += "warning: " + w + "\n";
  for (const std::string& f : c.failures) out += "failed: " + f + "\n";
  out += c.regression ? "result      REGRESSION\n" : "result      no regression\n";
  return out;
}

// The page holds the same comparison as the table. Text that comes from reports, paths and
// messages goes through escapeHtml; the value cells are built here from formatted numbers and
// fixed words, so they are inserted as they are.
std::string comparisonHtml(const Comparison& c, double maxSlowerPercent) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>rig compare</title>\n<style>" +
      std::string(pageStyle()) +
      "</style></head><body>\n<h1>rig compare: " + (c.regression ? "REGRESSION" : "no regression") + "</h1>\n";
  auto runs = [](const std::string& side, const std::vector<RunLine>& lines) {
    std::string out;
    for (const RunLine& r : lines) {
      out += "<tr><td>" + side + "</td><td>" + escapeHtml(r.path) + "</td><td>" +
             escapeHtml(r.date.empty() ? "-" : r.date) + "</td><td class=\"" + (r.result == "ok" ? "better" : "worse") +
             "\">" + escapeHtml(r.result) + "</td><td>" + escapeHtml(r.settings) + "</td></tr>\n";
    }
    return out;
  };
  html += "<table><tr><th>side</th><th>report</th><th>date</th><th>result</th><th>settings</th></tr>\n" +
          runs("old", c.before) + runs("new", c.after) + "</table>\n";
  // States the rule that compareReports applies, so the two must be changed together.
  html += "<p>worse: the new median above the old by more than " + fixed(maxSlowerPercent, 1) +
          "%, more than the figure's noise floor and more than the widest range of either side's repeats; a count "
          "of faults whenever it grows; any new run that failed</p>\n";
  for (const std::string& f : c.failures) html += "<p class=\"worse\">failed: " + escapeHtml(f) + "</p>\n";
  for (const std::string& w : c.warnings) html += "<p class=\"worse\">warning: " + escapeHtml(w) + "</p>\n";
  html += "<table><tr><th>figure</th><th>old</th><th>new</th><th>change</th><th>verdict</th></tr>\n";
  for (const ComparedFigure& f : c.figures) {
    // The verdict is also the row's CSS class, so renaming one means changing the page's style as
    // well.
    html += "<tr class=\"" + f.verdict + "\"><td>" + escapeHtml(f.name + " (" + f.unit + ")") + "</td><td>" +
            sideText(f.before, f.beforeSpread, c.before.size(), f.unit) + "</td><td>" +
            sideText(f.after, f.afterSpread, c.after.size(), f.unit) + "</td><td>" + changeText(f) + "</td><td>" +
            f.verdict + "</td></tr>\n";
  }
  return html + "</table></body></html>\n";
}

// Returns 0 when nothing got worse or help was asked for, 1 for a regression, and 2 when the
// arguments or a report cannot be used, so a script can tell a bad result from a failed
// comparison.
int compareCommand(const std::vector<std::string>& args) {
  const char* usage =
      "usage: rig compare [--max-slower PERCENT] OLD NEW, or OLD... -- NEW... with repeats of each\n"
      "       (report folders or report.json files)\n";
  platform::OptionSet options("rig compare");
  auto& maxSlower = options.text("max-slower", "10", "percent a figure may grow before it counts as a regression");
  platform::OptionSet::Result parsed = options.parse(args);
  if (parsed.outcome == platform::OptionSet::Outcome::Help) {
    std::cerr << usage << parsed.diagnostics;
    return 0;
  }
  if (parsed.outcome == platform::OptionSet::Outcome::Failed) {
    std::cerr << "rig compare: " << parsed.diagnostics;
    return 2;
  }
  std::vector<std::string> paths(args.begin() + static_cast<std::ptrdiff_t>(parsed.consumed), args.end());
  std::vector<std::string> oldPaths, newPaths;
  // With "--" each side may have any number of reports. Without it exactly two paths are accepted;
  // any other count leaves both lists empty and ends in the usage text.
  if (auto split = std::find(paths.begin(), paths.end(), "--"); split != paths.end()) {
    oldPaths.assign(paths.begin(), split);
    newPaths.assign(split + 1, paths.end());
  } else if (paths.size() == 2) {
    oldPaths = {paths[0]};
    newPaths = {paths[1]};
  }
  char* end = nullptr;
  double percent = std::strtod(maxSlower.c_str(), &end);
  // strtod must have read something and stopped at the end, so an empty text and "10%" are both
  // refused. Written as !(percent >= 0), the test refuses NaN along with negative numbers.
  if (oldPaths.empty() || newPaths.empty() || end == maxSlower.c_str() || *end != '\0' || !(percent >= 0)) {
    std::cerr << usage;
    return 2;
  }
  std::vector<json::object> before, after;
  bool bad = false;
  for (auto [list, into] : {std::pair{&oldPaths, &before}, std::pair{&newPaths, &after}}) {
    for (const std::string& path : *list) {
      auto [report, error] = loadReport(path);
      if (error) std::cerr << "rig compare: " << error.text() << "\n";
      // Loading goes on after an error, so one attempt names all the reports that cannot be used.
      bad = bad || error;
      into->push_back(std::move(report));
    }
  }
  if (bad) return 2;
  Comparison c = compareReports(before, after, percent);
  // compareReports keeps the runs in the order given, so the same index finds the path.
  for (std::size_t i = 0; i < c.before.size(); ++i) c.before[i].path = oldPaths[i];
  for (std::size_t i = 0; i < c.after.size(); ++i) c.after[i].path = newPaths[i];
  std::string table = comparisonTable(c);
  const std::string& last = newPaths.back();
  // The page goes next to the last new report. A bare file name has an empty parent path, which
  // stands for the current folder.
  fs::path beside = fs::is_directory(last) ? fs::path(last) : fs::path(last).parent_path();
  fs::path html = (beside.empty() ? fs::path(".") : beside) / "compare.html";
  platform::Error unwritten = writeFile(html.string(), comparisonHtml(c, percent));
  // A page that could not be written is mentioned in the output but does not change the exit code,
  // which depends on the comparison alone.
  table += unwritten ? "(compare.html not written: " + unwritten.text() + ")\n" : "(also in " + html.string() + ")\n";
  std::fputs(table.c_str(), stdout);
  return c.regression ? 1 : 0;
}

}  // namespace rig
