/*
 * Renders a run's report JSON as one HTML page with its style and charts inline. Any key may be
 * missing or of another type: the lookup helpers then give an empty object, an empty array, empty
 * text or NaN, which the sections print as blanks or "-" and the charts draw as gaps. Each section
 * function reads the report and returns its own piece of HTML, and htmlReport joins them in
 * reading order. htmlMain loads the report, renders it and writes report.html beside it. Text from
 * the report is escaped where it enters the markup.
 */
#include "rig/report/html_report.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>

#include "rig/report/compare.hpp"
#include "rig/report/detail/summary_values.hpp"
#include "rig/report/detail/svg_chart.hpp"
#include "rig/report/write_file.hpp"

namespace rig {

namespace json = boost::json;

namespace {

using summary::fixed;
using summary::none;
using summary::number;

// Null when the key is absent; otherwise a pointer into the report, valid as long as the report
// is.
const json::value* at(const json::object& o, std::string_view key) { return o.if_contains(key); }

double number(const json::object& o, std::string_view key) { return number(at(o, key)); }

// Returns a reference, so the fallback has to be static to outlive the call. With it lookups can
// be chained: an absent "streams" gives an empty object, and "open_ms" looked up in that is empty
// again.
const json::object& object(const json::object& o, std::string_view key) {
  static const json::object empty;
  const json::value* v = at(o, key);
  return v && v->is_object() ? v->get_object() : empty;
}

const json::array& array(const json::object& o, std::string_view key) {
  static const json::array empty;
  const json::value* v = at(o, key);
  return v && v->is_array() ? v->get_array() : empty;
}

// Plain text, not yet escaped. Doubles are formatted here because serialize writes them with an
// exponent, 2.5 as 2.5E0. Integers, arrays and objects go through serialize.
std::string text(const json::value* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_bool()) return v->get_bool() ? "on" : "off";
  if (v->is_double()) {
    char out[48];
    std::snprintf(out, sizeof out, "%.10g", v->get_double());
    return out;
  }
  return json::serialize(*v);
}

std::string text(const json::object& o, std::string_view key) { return text(at(o, key)); }

// An entry that is not a number becomes NaN instead of being dropped, so that index i still
// belongs to tick i.
std::vector<double> numbers(const json::array& values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const json::value& v : values) out.push_back(number(&v));
  return out;
}

// Milliseconds as the summary gives them: seconds from a second up.
std::string ms(double value) {
  // 2.5 gives "2.5 ms", 250 gives "250 ms", 1234 gives "1.23 s" and 12345 gives "12.3 s".
  if (std::isnan(value)) return "-";
  if (value >= 1000) return fixed(value / 1000, value >= 10'000 ? 1 : 2) + " s";
  return fixed(value, value >= 100 ? 0 : 1) + " ms";
}

// Escapes both cells, so callers pass plain text; markup or escaped text passed in would show up
// literally.
std::string row(const std::string& label, const std::string& value) {
  return "<tr><th>" + escapeHtml(label) + "</th><td>" + escapeHtml(value) + "</td></tr>\n";
}

// "ok" as the result decides first; the interrupted flag only chooses between the two words for a
// run that was not ok. htmlReport picks the page title by the same rule, so a change here belongs
// there too.
std::string verdictSection(const json::object& r) {
  bool ok = text(r, "result") == "ok";
  // is_bool is tested before get_bool, so a flag of another type counts as false.
  bool interrupted = at(r, "interrupted") && at(r, "interrupted")->is_bool() && at(r, "interrupted")->get_bool();
  std::string word = ok ? "OK" : interrupted ? "INTERRUPTED" : "FAILED";
  std::string html = "<section class=\"verdict " + std::string(ok ? "ok" : "failed") + "\"><h2>" + word + "</h2>\n";
  const json::array& reasons = array(r, "reasons");
  if (!reasons.empty()) {
    html += "<ul>\n";
    for (const json::value& reason : reasons) html += "<li>" + escapeHtml(text(&reason)) + "</li>\n";
    html += "</ul>\n";
  }
  const json::array& thresholds = array(r, "thresholds");
  if (!thresholds.empty()) {
    html += "<table class=\"thresholds\"><tr><th></th><th>threshold</th><th>the run's figure</th></tr>\n";
    for (const json::value& t : thresholds) {
      if (!t.is_object()) continue;
      // A threshold whose "held" is missing or not a boolean is shown as not held, with the cross.
      bool held =
          at(t.get_object(), "held") && at(t.get_object(), "held")->is_bool() && at(t.get_object(), "held")->get_bool();
      html += std::string("<tr class=\"") + (held ? "better" : "worse") + "\"><td>" + (held ? "\u2713" : "\u2717") +
              "</td><td><code>" + escapeHtml(text(t.get_object(), "threshold")) + "</code></td><td>" +
              escapeHtml(text(t.get_object(), "value")) + "</td></tr>\n";
    }
    html += "</table>\n";
  }
  // Failures first: each kind of error with the line that showed it.
  const json::array& errors = array(r, "errors");
  if (!errors.empty()) {
    html += "<table class=\"errors\"><tr><th>errors</th><th>kind</th><th>example line</th></tr>\n";
    for (const json::value& e : errors) {
      if (!e.is_object()) continue;
      const json::object& o = e.get_object();
      // The example is cut before it is escaped. The other way round the cut could fall inside an
      // entity such as &lt; and leave a broken one.
      html += "<tr><td>" + fixed(number(o, "count"), 0) + "</td><td>" + escapeHtml(text(o, "kind")) +
              "</td><td><code>" + escapeHtml(text(o, "example").substr(0, 400)) + "</code></td></tr>\n";
    }
    html += "</table>\n";
  }
  return html + "</section>\n";
}

// Every line of the summary as the terminal showed it: the proxy's, the
// clients', the kernel's, the agents' and the deaths' among them.
std::string summarySection(const json::object& r) {
  const json::array& lines = array(r, "summary");
  if (lines.empty()) return "";
  std::string body;
  // A newline ends each line because the text is shown in a pre element, which keeps it.
  for (const json::value& line : lines) body += text(&line) + "\n";
  return "<section><h2>Summary</h2><pre class=\"summary\">" + escapeHtml(body) + "</pre></section>\n";
}

// Each object is looked up once and may be the empty fallback, in which case its numbers print as
// "-" and the row stays in the table. The memory row alone is left out when it has no entries.
std::string figuresSection(const json::object& r) {
  const json::object& streams = object(r, "streams");
  const json::object& opens = object(streams, "open_ms");
  const json::object& events = object(r, "events");
  const json::object& d = object(r, "deliveries");
  const json::object& l = object(r, "latency_ms");
  const json::object& memory = object(r, "memory");
  const json::object& rig = object(r, "rig");
  std::string html = "<section><h2>Figures</h2><table class=\"figures\">\n";
  html += row("streams", fixed(number(streams, "opened"), 0) + " of " + fixed(number(streams, "requested"), 0) +
                             " opened (p50 " + ms(number(opens, "p50")) + ", max " + ms(number(opens, "max")) +
                             " after start), " + fixed(number(streams, "failed"), 0) + " failed, " +
                             fixed(number(streams, "ended_early"), 0) + " ended early");
  html += row("events", fixed(number(events, "published"), 0) + " of " + fixed(number(events, "requested"), 0) +
                            " published at " + fixed(number(events, "rate_per_s"), 2) + "/s (" +
                            fixed(number(events, "achieved_rate_per_s"), 2) + "/s achieved), " +
                            fixed(number(events, "size"), 0) + " bytes each");
  html += row("deliveries", fixed(number(d, "received"), 0) + " of " + fixed(number(d, "expected"), 0) + ", " +
                                fixed(number(d, "lost"), 0) + " lost, " + fixed(number(d, "duplicated"), 0) +
                                " duplicated, " + fixed(number(d, "out_of_order"), 0) + " out of order");
  html +=
      row("latency", "p50 " + ms(number(l, "p50")) + ", p90 " + ms(number(l, "p90")) + ", p99 " + ms(number(l, "p99")) +
                         ", p99.9 " + ms(number(l, "p999")) + ", max " + ms(number(l, "max")) +
                         (text(r, "load") == "native" ? " (publish to delivery)" : " (publish to client log line)"));
  std::string kib;
  for (const auto& [key, value] : memory) {
    // "client_kib_per_stream": the role, as the summary names it.
    std::string role(key.substr(0, key.find("_kib_per_stream")));
    // "client_kib_per_stream" with 12.34 adds "client 12.3 KiB/stream". A key without that suffix
    // is kept whole, since find then returns npos and substr takes everything.
    kib += (kib.empty() ? "" : ", ") + role + " " + fixed(number(&value), 1) + " KiB/stream";
  }
  if (!kib.empty()) html += row("memory", kib + " (peak resident less before the streams opened)");
  // cpu_share is a fraction: 0.034 prints as 3.4%. A missing one stays NaN through the
  // multiplication and prints as "-".
  html += row("rig", fixed(number(rig, "cpu_s"), 2) + " s CPU, " + fixed(100 * number(rig, "cpu_share"), 1) +
                         "% of all CPU the run used, " + fixed(number(r, "seconds"), 1) + " s in all");
  html += row("intermediary", text(r, "intermediary"));
  return html + "</table></section>\n";
}

std::string figure(const std::string& svg) { return "<figure>" + svg + "</figure>\n"; }

// What happened between two ticks, per second: the ticks come every second,
// or every 100 ms around the opening and the publications.
std::vector<double> perSecond(const std::vector<double>& t, const std::vector<double>& perTick) {
  std::vector<double> out;
  for (std::size_t i = 0; i < perTick.size() && i < t.size(); ++i) {
    // The first tick covers the time from 0 to t[0]. With ticks at 1 and 1.5 s that counted 20 and
    // 5, the rates are 20 / 1 = 20 and 5 / 0.5 = 10 per second. A span that is zero, negative or
    // NaN gives NaN, a gap in the line.
    double span = i == 0 ? t[0] : t[i] - t[i - 1];
    out.push_back(span > 0 ? perTick[i] / span : none);
  }
  return out;
}

// The same from a count so far at each tick.
std::vector<double> ratePerSecond(const std::vector<double>& t, const std::vector<double>& soFar) {
  std::vector<double> perTick;
  // Counts of 3, 10, 10 become 3, 7, 0 per tick. A missing count makes its own tick and the one
  // after it NaN, as both differences need it.
  for (std::size_t i = 0; i < soFar.size(); ++i) perTick.push_back(soFar[i] - (i == 0 ? 0 : soFar[i - 1]));
  return perSecond(t, perTick);
}

// A stream the intermediary refused, or that never reached it: the kinds
// of error under which a stream failed to open.
bool isRefusal(std::string_view kind) {
  for (std::string_view start : {"non 200 status code", "failed to make request", "failed to create request"}) {
    // Compares the beginning only, so whatever follows the phrase in the kind does not matter. A
    // kind shorter than the phrase cannot match.
    if (kind.substr(0, start.size()) == start) return true;
  }
  return false;
}

// Most charts here share the tick times in t as their x values, so their arrays must run parallel
// to t_s; lineChart stops at the shorter of the two. The latency chart has its own x values, the
// times at which the events were published.
std::string overTimeSection(const json::object& r) {
  const json::object& series = object(r, "series");
  std::vector<double> t = numbers(array(series, "t_s"));
  double end = number(r, "seconds");
  Chart axis;
  axis.xLabel = "seconds since the run began";
  axis.xMin = 0;
  // Ends at the run's length, or at the last tick when that is missing or not positive, or at 1
  // without ticks. The charts copy this axis, so the same moment lies at the same place in each of
  // them.
  axis.xMax = std::isnan(end) || end <= 0 ? (t.empty() ? 1 : t.back()) : end;

  std::string html = "<section><h2>Over the run</h2>\n";
  Chart open = axis;
  open.title = "streams open";
  open.yLabel = "streams";
  html += figure(lineChart(open, {{"open", t, numbers(array(series, "streams_open"))}}));

  Chart rate = axis;
  rate.title = "deliveries per second";
  rate.yLabel = "deliveries/s";
  html += figure(lineChart(rate, {{"received", t, numbers(array(series, "deliveries_per_s"))}}));

  ChartSeries p50{"p50", {}, {}}, p99{"p99", {}, {}}, max{"max", {}, {}};
  for (const json::value& e : array(series, "event_latency")) {
    if (!e.is_object()) continue;
    const json::object& o = e.get_object();
    double sent = number(o, "t_s");
    using Pick = std::pair<ChartSeries*, const char*>;
    // Appends to all three series for each event, which keeps their x and y equally long. A
    // percentile the event lacks is NaN and breaks that line alone.
    for (auto [s, key] : {Pick{&p50, "p50_ms"}, Pick{&p99, "p99_ms"}, Pick{&max, "max_ms"}}) {
      s->x.push_back(sent);
      s->y.push_back(number(o, key));
    }
  }
  Chart latency = axis;
  latency.title = "delivery latency of each event, by when it was published";
  latency.yLabel = "ms";
  // The max first, so that a p99 as high stays in sight on top of it.
  html += figure(lineChart(latency, {max, p99, p50}));

  std::vector<ChartSeries> cpu, resident;
  for (const json::value& p : array(series, "processes")) {
    if (!p.is_object()) continue;
    const json::object& o = p.get_object();
    std::string name = text(o, "name");
    cpu.push_back({name, t, numbers(array(o, "cpu_cores"))});
    // From cores to percent of one core: 1.5 becomes 150, so a process on several cores goes above
    // 100.
    for (double& share : cpu.back().y) share *= 100;
    resident.push_back({name, t, numbers(array(o, "resident_kib"))});
    // From KiB to MiB: 51200 becomes 50.
    for (double& kib : resident.back().y) kib /= 1024;
  }
  Chart cpuChart = axis;
  cpuChart.title = "CPU of each process (100% = one core busy)";
  cpuChart.yLabel = "% of a core";
  html += figure(lineChart(cpuChart, cpu));
  Chart memoryChart = axis;
  memoryChart.title = "resident memory of each process";
  memoryChart.yLabel = "MiB";
  html += figure(lineChart(memoryChart, resident));

  std::vector<ChartSeries> errors;
  for (const json::value& e : array(series, "errors")) {
    if (!e.is_object()) continue;
    const json::object& o = e.get_object();
    // per_tick holds counts, and ticks are not equally long, so they are divided by each tick's
    // span before they are drawn.
    errors.push_back({text(o, "kind"), t, perSecond(t, numbers(array(o, "per_tick")))});
  }
  Chart errorChart = axis;
  errorChart.title = errors.empty() ? "errors by kind: none" : "errors by kind, per second";
  errorChart.yLabel = "errors";
  // With no errors a line at zero is drawn across the ticks, so the chart does not say "no data"
  // for a run that was measured and had none.
  if (errors.empty()) errors.push_back({"errors", t, std::vector<double>(t.size(), 0)});
  html += figure(lineChart(errorChart, errors));
  return html + "</section>\n";
}

// The openings: the rate asked and achieved, streams opened and refused
// per second, and each reason for a refusal, over time and in all.
std::string openingsSection(const json::object& r) {
  const json::object& streams = object(r, "streams");
  const json::object& series = object(r, "series");
  std::vector<double> t = numbers(array(series, "t_s"));
  // NaN when the report has no rate. The comparison with 0 below is then false, so a missing rate
  // reads "not paced", as a rate of 0 does.
  double asked = number(streams, "open_rate_per_s");
  std::string html =
      "<section><h2>Openings</h2>\n<p>" + fixed(number(streams, "opened"), 0) + " of " +
      fixed(number(streams, "requested"), 0) + " streams opened, " + fixed(number(streams, "failed"), 0) +
      " refused or failed; " + (asked > 0 ? "paced at " + fixed(asked, 1) + "/s, " : std::string("not paced, ")) +
      fixed(number(streams, "achieved_open_rate_per_s"), 1) + "/s achieved from the first opening to the last</p>\n";
  double end = number(r, "seconds");
  Chart axis;
  axis.xLabel = "seconds since the run began";
  // xMin keeps its default of 0, so these charts line up with those of overTimeSection.
  axis.xMax = std::isnan(end) || end <= 0 ? (t.empty() ? 1 : t.back()) : end;
  Chart rates = axis;
  rates.title = "streams opened and refused per second";
  rates.yLabel = "streams/s";
  // These two arrays hold totals so far, hence ratePerSecond; the per_tick arrays of the errors
  // below already hold one tick's count and go to perSecond.
  std::vector<ChartSeries> lines{{"opened", t, ratePerSecond(t, numbers(array(series, "streams_opened")))},
                                 {"refused or failed", t, ratePerSecond(t, numbers(array(series, "streams_failed")))}};
  html += figure(lineChart(rates, lines));

  std::vector<ChartSeries> reasons;
  std::string rows;
  for (const json::value& e : array(series, "errors")) {
    // Other kinds of error are left to the chart in overTimeSection, which shows the refusals as
    // well.
    if (!e.is_object() || !isRefusal(text(e.get_object(), "kind"))) continue;
    const json::object& o = e.get_object();
    std::vector<double> perTick = numbers(array(o, "per_tick"));
    reasons.push_back({text(o, "kind"), t, perSecond(t, perTick)});
    double count = 0, first = none, last = none;
    for (std::size_t i = 0; i < perTick.size() && i < t.size(); ++i) {
      // Written as a negation so that NaN is skipped along with 0; adding it would turn the whole
      // count into NaN.
      if (!(perTick[i] > 0)) continue;
      count += perTick[i];
      // A tick's count happened somewhere since the tick before, so the period starts there. With
      // ticks at 1, 2, 3 and counts 0, 4, 2 the row says 6 refused, "1.0 to 3.0 s".
      if (std::isnan(first)) first = i == 0 ? 0 : t[i - 1];
      last = t[i];
    }
    rows += "<tr><td>" + fixed(count, 0) + "</td><td><code>" + escapeHtml(text(o, "kind")) + "</code></td><td>" +
            fixed(first, 1) + " to " + fixed(last, 1) + " s</td></tr>\n";
  }
  Chart refusals = axis;
  refusals.title = reasons.empty() ? "refusals by reason: none" : "refusals by reason, per second";
  refusals.yLabel = "streams/s";
  if (reasons.empty()) reasons.push_back({"refusals", t, std::vector<double>(t.size(), 0)});
  html += figure(lineChart(refusals, reasons));
  if (!rows.empty()) {
    html += "<table class=\"refusals\"><tr><th>refused</th><th>reason</th><th>when</th></tr>\n" + rows + "</table>\n";
  }
  return html + "</section>\n";
}

// The points are joined in the order the report lists them, so that list has to ascend. The chart
// places them by nines, which gives the step from 99 to 99.9 as much room as the one from 90 to
// 99.
std::string distributionSection(const json::object& r) {
  ChartSeries curve{"all deliveries", {}, {}};
  for (const json::value& point : array(r, "latency_percentiles_ms")) {
    if (!point.is_object()) continue;
    double percentile = number(point.get_object(), "percentile");
    if (percentile >= 100) continue;  // the max is in the figures; it lies at infinity here
    curve.x.push_back(percentile);
    curve.y.push_back(number(point.get_object(), "ms"));
  }
  Chart chart;
  chart.title = "delivery latency by percentile (max " + ms(number(object(r, "latency_ms"), "max")) + ")";
  chart.xLabel = "percentile of all deliveries";
  chart.yLabel = "ms";
  chart.percentileX = true;
  return "<section><h2>Latency distribution</h2>\n" + figure(lineChart(chart, {curve})) + "</section>\n";
}

// "137 (SIGKILL)" rather than a bare 137.
std::string exitText(const json::object& process) {
  std::string status = text(process, "exit_status");
  double signal = number(process, "signal");
  // No signal, or 0, leaves the bare exit status.
  if (std::isnan(signal) || signal <= 0) return status;
  // sigabbrev_np is a GNU extension that returns the name without its prefix, "KILL" for 9, or
  // null for a number it does not know, which is then printed as "signal" and the number.
  const char* name = sigabbrev_np(static_cast<int>(signal));
  return status + " (" + (name ? "SIG" + std::string(name) : "signal " + fixed(signal, 0)) + ")";
}

std::string processesSection(const json::object& r) {
  std::string html =
      "<section><h2>Processes</h2><table><tr><th>name</th><th>role</th><th>streams</th><th>exit status</th>"
      "<th>peak resident KiB</th><th>CPU s</th><th>last line</th></tr>\n";
  // One row for each process object. Numbers that are missing print as "-", missing texts as an
  // empty cell, and the last line is cut to 200 bytes before it is escaped.
  for (const json::value& p : array(r, "processes")) {
    if (!p.is_object()) continue;
    const json::object& o = p.get_object();
    html += "<tr><td>" + escapeHtml(text(o, "name")) + "</td><td>" + escapeHtml(text(o, "role")) + "</td><td>" +
            fixed(number(o, "streams"), 0) + "</td><td>" + escapeHtml(exitText(o)) + "</td><td>" +
            fixed(number(o, "peak_resident_kib"), 0) + "</td><td>" + fixed(number(o, "cpu_s"), 2) + "</td><td><code>" +
            escapeHtml(text(o, "last_line").substr(0, 200)) + "</code></td></tr>\n";
  }
  return html + "</table></section>\n";
}

// Prints whatever keys the object has, in the object's order, so a new setting appears without a
// change here. Nested objects and arrays come out as JSON text.
std::string keyValueSection(const std::string& title, const json::object& o) {
  std::string html = "<section class=\"half\"><h2>" + escapeHtml(title) + "</h2><table>\n";
  for (const auto& [key, value] : o) html += row(std::string(key), text(&value));
  return html + "</table></section>\n";
}

}  // namespace

// A string literal, so the pointer stays valid for the whole program. The class names must match
// those written by the sections here and by lineChart. The text must not contain a closing
// parenthesis followed by a double quote, as that ends the raw string.
const char* pageStyle() {
  return R"(body{font:14px/1.4 system-ui,sans-serif;color:#222;margin:1.5em auto;max-width:960px;padding:0 1em}
h1{font-size:1.5em;margin:.2em 0}h2{font-size:1.15em;margin:1.2em 0 .4em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;width:100%;margin:.4em 0}th,td{text-align:left;vertical-align:top;padding:.2em .5em;border-bottom:1px solid #eee}
th{font-weight:600;white-space:nowrap}code{font-size:12px;word-break:break-all}pre.summary{overflow-x:auto}
.verdict{padding:.3em 1em;border-radius:6px}.verdict h2{border:0;font-size:1.6em;margin:.2em 0}
.ok{background:#e6f4e6;border:2px solid #2ca02c}.failed{background:#fbe9e9;border:2px solid #d62728}
.worse{color:#b00;font-weight:600}.better{color:#070}
figure{margin:.6em 0;break-inside:avoid}svg.chart{width:100%;height:auto;font:11px system-ui,sans-serif}
svg .title{font-size:13px;font-weight:600}svg .grid{stroke:#e4e4e4}svg .frame{fill:none;stroke:#999}
svg .line{stroke-width:1.6}svg .empty{fill:#999;font-size:14px}svg .tick,svg .legend,svg .label{fill:#333}
.half{display:inline-block;vertical-align:top;width:48%;margin-right:2%}
@media print{body{max-width:none;margin:0}section{break-inside:avoid}.half{width:48%}})";
}

// Builds the page in memory and touches no files. The sections share nothing but the report, so
// they can be reordered here, and the order of the calls is the order on the page.
std::string htmlReport(const json::object& r) {
  bool interrupted = at(r, "interrupted") && at(r, "interrupted")->is_bool() && at(r, "interrupted")->get_bool();
  std::string title = "rig report: " + std::string(text(r, "result") == "ok" ? "OK"
                                                   : interrupted             ? "INTERRUPTED"
                                                                             : "FAILED");
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
      escapeHtml(title) + "</title>\n<style>" + pageStyle() + "</style></head><body>\n";
  html += "<h1>" + escapeHtml(title) + "</h1>\n<p>intermediary " + escapeHtml(text(r, "intermediary")) + ", " +
          fixed(number(object(r, "streams"), "requested"), 0) + " streams, " + fixed(number(r, "seconds"), 1) +
          " s</p>\n";
  const json::object& run = object(r, "run");
  // Without a "run" object the paragraph is left out, as it would be bare words around empty
  // values.
  if (!run.empty()) {
    html += "<p class=\"run\">" + escapeHtml(text(run, "date")) + " on " + escapeHtml(text(run, "host")) + ", commit " +
            escapeHtml(text(run, "commit")) + "<br><code>" + escapeHtml(text(run, "command_line")) + "</code></p>\n";
  }
  html += verdictSection(r);
  html += summarySection(r);
  html += figuresSection(r);
  html += openingsSection(r);
  html += overTimeSection(r);
  html += distributionSection(r);
  html += processesSection(r);
  html += keyValueSection("Settings", object(r, "settings"));
  html += keyValueSection("Machine", object(r, "machine"));
  html += keyValueSection("Versions", object(r, "versions"));
  return html + "</body></html>\n";
}

// Returns 0 when the page is written, 2 for wrong arguments or a report that cannot be loaded, and
// 3 when the page cannot be written.
int htmlMain(const std::vector<std::string>& args) {
  namespace fs = std::filesystem;
  if (args.size() != 1) {
    std::cerr << "usage: rig html REPORT (a report folder or its report.json)\n";
    return 2;
  }
  auto [report, error] = loadReport(args[0]);
  if (error) {
    std::cerr << "rig html: " << error.text() << "\n";
    return 2;
  }
  // A folder is used as it is, a file gives the folder it lies in. A bare "report.json" has an
  // empty parent path, which the next line turns into ".".
  fs::path dir = fs::is_directory(args[0]) ? fs::path(args[0]) : fs::path(args[0]).parent_path();
  fs::path file = (dir.empty() ? fs::path(".") : dir) / "report.html";
  // The error is true when the write failed; it is declared in the condition so that the message
  // can use it.
  if (platform::Error unwritten = writeFile(file.string(), htmlReport(report))) {
    std::cerr << "rig html: report not written: " << unwritten.text() << "\n";
    return 3;
  }
  // The path alone goes to standard output and the messages go to standard error, so a script can
  // capture the path.
  std::cout << file.string() << "\n";
  return 0;
}

}  // namespace rig
