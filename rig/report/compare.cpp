#include "rig/report/compare.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <tuple>

#include "platform/core/options.hpp"
#include "rig/report/detail/summary_values.hpp"
#include "rig/report/detail/svg_chart.hpp"
#include "rig/report/html_report.hpp"

namespace rig {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using summary::fixed;
using summary::none;
using summary::number;

constexpr const char* roles[] = {"client", "gripd", "server", "proxy", "rig"};

// The number at a path of keys, or NaN.
double find(const json::object& o, std::initializer_list<std::string_view> keys) {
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

std::string changeText(const ComparedFigure& f) {
  if (std::isnan(f.before) || std::isnan(f.after)) return "-";
  if (f.before == 0) return f.after == 0 ? "0%" : "new";
  return (f.after >= f.before ? "+" : "") + fixed((f.after - f.before) / f.before * 100, 1) + "%";
}

int decimalsOf(const std::string& unit) { return unit == "deliveries" ? 0 : unit == "ms" ? 1 : 2; }

}  // namespace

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
  for (const char* key : {"streams", "deliveries", "latency_ms", "processes"}) {
    if (!value.get_object().contains(key)) {
      return {{}, platform::Error(file.string() + " is not a report: it has no \"" + std::string(key) + "\"")};
    }
  }
  return {std::move(value.get_object()), {}};
}

Comparison compareReports(const json::object& before, const json::object& after, double maxSlowerPercent) {
  Comparison c;
  auto add = [&](std::string name, std::string unit, double old, double now, double floor) {
    ComparedFigure f{std::move(name), std::move(unit), old, now, "same"};
    if (std::isnan(old) || std::isnan(now)) {
      f.verdict = "n/a";
    } else if (floor == 0) {
      f.verdict = now > old ? "worse" : now < old ? "better" : "same";
    } else {
      double limit = std::abs(old) * maxSlowerPercent / 100;
      if (now - old > floor && now - old > limit) f.verdict = "worse";
      if (old - now > floor && old - now > limit) f.verdict = "better";
    }
    c.regression = c.regression || f.verdict == "worse";
    c.figures.push_back(std::move(f));
  };
  for (const char* p : {"p50", "p99", "max"}) {
    add(std::string("open time ") + p, "ms", find(before, {"streams", "open_ms", p}),
        find(after, {"streams", "open_ms", p}), 1);
  }
  for (const char* p : {"p50", "p99", "max"}) {
    add(std::string("latency ") + p, "ms", find(before, {"latency_ms", p}), find(after, {"latency_ms", p}), 1);
  }
  add("deliveries lost", "deliveries", find(before, {"deliveries", "lost"}), find(after, {"deliveries", "lost"}), 0);

  auto useBefore = useByRole(before), useAfter = useByRole(after);
  double streamsBefore = find(before, {"streams", "requested"}), streamsAfter = find(after, {"streams", "requested"});
  double deliveredBefore = find(before, {"deliveries", "received"});
  double deliveredAfter = find(after, {"deliveries", "received"});
  auto per = [](double value, double count, double scale) { return count > 0 ? value / count * scale : none; };
  for (const char* role : roles) {
    if (!useBefore.count(role) && !useAfter.count(role)) continue;
    add(std::string("peak memory per stream, ") + role, "KiB", per(useBefore[role].peakKiB, streamsBefore, 1),
        per(useAfter[role].peakKiB, streamsAfter, 1), 0.5);
  }
  for (const char* role : roles) {
    if (!useBefore.count(role) && !useAfter.count(role)) continue;
    add(std::string("CPU per delivery, ") + role, "us", per(useBefore[role].cpuSeconds, deliveredBefore, 1e6),
        per(useAfter[role].cpuSeconds, deliveredAfter, 1e6), 0.5);
  }

  // The intermediary's own figures, where either run measured them.
  for (auto [name, unit, key] : {std::tuple{"intermediary CPU per delivery", "us", "cpu_us_per_delivery"},
                                 std::tuple{"intermediary memory per held stream", "KiB", "kib_per_held_stream"}}) {
    double old = find(before, {"intermediary_cost", key}), now = find(after, {"intermediary_cost", key});
    if (!std::isnan(old) || !std::isnan(now)) add(name, unit, old, now, 0.5);
  }

  auto differ = [&](const std::string& what, const std::string& old, const std::string& now) {
    if (old != now) c.warnings.push_back(what + " differ (old " + old + ", new " + now + ")");
  };
  auto numberText = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return std::isnan(v) ? std::string("?") : std::string(text);
  };
  differ("streams", numberText(streamsBefore), numberText(streamsAfter));
  for (const char* key : {"requested", "rate_per_s", "size"}) {
    differ(std::string("events ") + key, numberText(find(before, {"events", key})),
           numberText(find(after, {"events", key})));
  }
  differ("intermediaries", textAt(before, "intermediary"), textAt(after, "intermediary"));
  auto proxyOf = [](const json::object& r) {
    const json::value* p = r.if_contains("proxy");
    return std::string(p && !p->is_null() ? "on" : "off");
  };
  differ("proxy settings", proxyOf(before), proxyOf(after));
  return c;
}

std::string comparisonTable(const Comparison& c) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-38s %12s %12s %11s  %s\n", "figure", "old", "new", "change", "verdict");
  out += line;
  for (const ComparedFigure& f : c.figures) {
    int d = decimalsOf(f.unit);
    std::snprintf(line, sizeof line, "%-38s %12s %12s %11s  %s\n", (f.name + " (" + f.unit + ")").c_str(),
                  fixed(f.before, d).c_str(), fixed(f.after, d).c_str(), changeText(f).c_str(), f.verdict.c_str());
    out += line;
  }
  for (const std::string& w : c.warnings) out += "warning: " + w + ": the figures compare runs of different kinds\n";
  out += c.regression ? "result      REGRESSION\n" : "result      no regression\n";
  return out;
}

std::string comparisonHtml(const Comparison& c, const std::string& before, const std::string& after,
                           double maxSlowerPercent) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>rig compare</title>\n<style>" +
      std::string(pageStyle()) +
      "</style></head><body>\n<h1>rig compare: " + (c.regression ? "REGRESSION" : "no regression") + "</h1>\n<p>old " +
      escapeHtml(before) + "<br>new " + escapeHtml(after) + "<br>worse: grew by more than " +
      fixed(maxSlowerPercent, 1) + "% and more than the figure's noise floor</p>\n";
  for (const std::string& w : c.warnings) html += "<p class=\"worse\">warning: " + escapeHtml(w) + "</p>\n";
  html += "<table><tr><th>figure</th><th>old</th><th>new</th><th>change</th><th>verdict</th></tr>\n";
  for (const ComparedFigure& f : c.figures) {
    int d = decimalsOf(f.unit);
    html += "<tr class=\"" + f.verdict + "\"><td>" + escapeHtml(f.name + " (" + f.unit + ")") + "</td><td>" +
            fixed(f.before, d) + "</td><td>" + fixed(f.after, d) + "</td><td>" + changeText(f) + "</td><td>" +
            f.verdict + "</td></tr>\n";
  }
  return html + "</table></body></html>\n";
}

int compareCommand(const std::vector<std::string>& args) {
  platform::OptionSet options("rig compare");
  auto& maxSlower = options.text("max-slower", "10", "percent a figure may grow before it counts as a regression");
  platform::OptionSet::Result parsed = options.parse(args);
  if (parsed.outcome == platform::OptionSet::Outcome::Help) {
    std::cerr << "usage: rig compare [--max-slower PERCENT] OLD NEW (report folders or report.json files)\n"
              << parsed.diagnostics;
    return 0;
  }
  if (parsed.outcome == platform::OptionSet::Outcome::Failed) {
    std::cerr << "rig compare: " << parsed.diagnostics;
    return 2;
  }
  std::vector<std::string> paths(args.begin() + static_cast<std::ptrdiff_t>(parsed.consumed), args.end());
  char* end = nullptr;
  double percent = std::strtod(maxSlower.c_str(), &end);
  if (paths.size() != 2 || end == maxSlower.c_str() || *end != '\0' || !(percent >= 0)) {
    std::cerr << "usage: rig compare [--max-slower PERCENT] OLD NEW (report folders or report.json files)\n";
    return 2;
  }
  auto [before, beforeError] = loadReport(paths[0]);
  auto [after, afterError] = loadReport(paths[1]);
  for (const platform::Error& e : {beforeError, afterError}) {
    if (e) std::cerr << "rig compare: " << e.text() << "\n";
  }
  if (beforeError || afterError) return 2;
  Comparison c = compareReports(before, after, percent);
  std::string table = comparisonTable(c);
  fs::path beside = fs::is_directory(paths[1]) ? fs::path(paths[1]) : fs::path(paths[1]).parent_path();
  fs::path html = (beside.empty() ? fs::path(".") : beside) / "compare.html";
  std::ofstream out(html);
  out << comparisonHtml(c, paths[0], paths[1], percent);
  table += out.good() ? "(also in " + html.string() + ")\n" : "(cannot write " + html.string() + ")\n";
  std::fputs(table.c_str(), stdout);
  return c.regression ? 1 : 0;
}

}  // namespace rig
