/*
 * Turns a run's facts, verdict, timeline and settings into one JSON object, and writes that object
 * to disk beside the text summary and the HTML page. reportJson lays out the figures as text,
 * while runDetails gathers the series, latency curve, settings, versions and machine data as an
 * object. assembleReport parses the figures' text back and adds the details under keys the figures
 * don't already use. writeReportFiles then feeds that single object to both report.json and the
 * HTML page. Nothing is kept between calls, so each function depends only on its arguments, apart
 * from runDetails, which also reads the clocks and the machine.
 */
#include "rig/report/report_json.hpp"

#include <boost/json.hpp>
#include <boost/version.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "rig/process/sampler.hpp"
#include "rig/report/detail/figures.hpp"
#include "rig/report/html_report.hpp"
#include "rig/report/thresholds.hpp"
#include "rig/report/write_file.hpp"

namespace rig {

namespace json = boost::json;
using namespace detail;

namespace {

// JSON as Boost.JSON writes it, but numbers as plain decimals in their
// shortest form ("2", "1.66"), never "2E0": the values come rounded to the
// summary's precision or kept exact (latencies in whole microseconds).
void writeJson(std::string& out, const json::value& value) {
  // Only doubles need their own formatting. Objects and arrays are walked here so that doubles
  // nested inside them get it too. Strings, integers, booleans and null fall through to Boost's
  // serializer, which also does the escaping.
  switch (value.kind()) {
    case json::kind::double_: {
      char text[64];
      // JSON has no NaN or infinity, so either is written as 0 here. A value that should read as
      // missing must already be null when it gets this far, which is what numbers() does for NaN.
      // The shortest form of a double takes at most 24 characters, so the 64 in the buffer can't
      // run out and the result's error code isn't looked at.
      double number = std::isfinite(value.get_double()) ? value.get_double() : 0;
      out.append(text, std::to_chars(text, text + sizeof text, number).ptr);
      return;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_object()) {
        if (!first) out += ',';
        first = false;
        // The key goes through the serializer as a JSON string, which adds the quotes and escapes
        // what needs it.
        out += json::serialize(json::string(key));
        out += ':';
        writeJson(out, member);
      }
      out += '}';
      return;
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        writeJson(out, element);
      }
      out += ']';
      return;
    }
    default:
      out += json::serialize(value);
  }
}

// NaN as null, the rest rounded to `decimals`, so that the file stays small.
json::array numbers(const std::vector<double>& values, int decimals) {
  // With 3 decimals the scale is 1000, so 1.23456 becomes 1234.56, then 1235, and is stored as
  // 1.235.
  double scale = std::pow(10.0, decimals);
  json::array out;
  out.reserve(values.size());
  for (double v : values) {
    // A NaN keeps its place as a null instead of being dropped, so the array stays as long as its
    // input and index i still belongs to the same tick as in the other series.
    if (std::isnan(v)) {
      out.emplace_back(nullptr);
    } else {
      out.emplace_back(std::round(v * scale) / scale);
    }
  }
  return out;
}

// Latency at percentiles spaced evenly in "nines" (90, 99, 99.9, ...) up to
// the max, as {"percentile", "ms"} pairs.
json::array latencyCurve(const Stats& latency) {
  json::array curve;
  // Without samples the curve is an empty array, with not even the closing point for the max.
  if (latency.count() == 0) return curve;
  // Ten points per nine: 0, 20.6, 36.9 ... 90, ... 99, ... up to 1 in a million.
  for (int step = 0; step <= 60; ++step) {
    // Each step of 10 adds a nine: step 10 gives 100 * (1 - 0.1) = 90, step 20 gives 99 and step
    // 60 gives 99.9999.
    double percentile = 100.0 * (1.0 - std::pow(10.0, -step / 10.0));
    // Past the count's own resolution the curve only repeats the max.
    if (step > 0 && std::pow(10.0, step / 10.0) > static_cast<double>(latency.count()) * 10) break;
    double ms = static_cast<double>(latency.percentileMicros(percentile)) / 1000.0;
    // Four decimals are just enough to keep the last step's 99.9999 from rounding up to 100. The
    // cut-off above depends on the count: with 100 samples the limit is 1000, so step 30 (99.9) is
    // still added and step 31 ends the loop.
    curve.push_back(json::object{{"percentile", std::round(percentile * 10000) / 10000}, {"ms", ms}});
  }
  // The exact max closes the curve at 100, a percentile the loop itself never reaches.
  curve.push_back(json::object{{"percentile", 100}, {"ms", static_cast<double>(latency.maxMicros()) / 1000.0}});
  return curve;
}

}  // namespace

// Builds the figures as one object and returns it as text ending in a newline. facts.accounting is
// dereferenced at once, so it must be set before the call. The text form matters to
// assembleReport, which parses it back.
std::string reportJson(const RunFacts& facts, const Verdict& verdict) {
  const Accounting& a = *facts.accounting;
  const Counts& c = facts.counts;
  const Deliveries& d = c.deliveries;
  const Stats& l = a.latency();
  // The last element is reported below as the slowest open, so this relies on openTimes() giving
  // its values in ascending order. An empty list reports a max of 0.
  std::vector<std::int64_t> opens = a.openTimes();

  // Boost.JSON objects keep the order of insertion, so the order of the assignments below is the
  // order of the members in the written report.
  json::object report;
  report["result"] = verdict.ok ? "ok" : "failed";
  report["interrupted"] = facts.interrupted;
  json::array reasons;
  for (const auto& r : verdict.reasons) reasons.emplace_back(r);
  report["reasons"] = std::move(reasons);
  report["intermediary"] = facts.intermediary;
  report["seconds"] = rounded(facts.seconds, 1);
  report["streams"] = json::object{{"requested", c.requested},
                                   {"opened", c.opened},
                                   {"failed", c.failed},
                                   {"ended_early", c.endedEarly},
                                   {"open_rate_per_s", facts.openRate},
                                   {"achieved_open_rate_per_s", rounded(openingRate(opens), 2)},
                                   {"open_ms", json::object{{"p50", ms(percentileOf(opens, 50))},
                                                            {"p99", ms(percentileOf(opens, 99))},
                                                            {"max", ms(opens.empty() ? 0 : opens.back())}}}};
  report["events"] = json::object{{"requested", facts.eventsRequested},
                                  {"published", c.published},
                                  {"rate_per_s", facts.rate},
                                  {"achieved_rate_per_s", rounded(a.achievedRate(), 3)},
                                  {"size", facts.size}};
  // The member is left out altogether when the run used no channels, so a reader has to test for
  // the key. A zipf exponent of 0 means an even spread.
  if (facts.channels.count > 0) {
    report["channels"] = json::object{{"count", facts.channels.count},
                                      {"spread", facts.channels.zipf > 0 ? "zipf" : "even"},
                                      {"zipf_s", facts.channels.zipf},
                                      {"publish_mode", facts.channels.each ? "each" : "all"}};
  }
  report["deliveries"] = json::object{{"expected", c.expected},
                                      {"received", d.received},
                                      {"skipped", c.skipped},
                                      {"lost", c.lost},
                                      {"lost_process_died", c.lostDied},
                                      {"not_arrived", c.notArrived},
                                      {"corrupted", d.corrupted},
                                      {"duplicated", d.duplicated},
                                      {"out_of_order", d.outOfOrder},
                                      {"over_delivered", c.overDelivered},
                                      {"unexpected", d.unexpected}};
  // Present only when a cost was measured. The two ratios are left out, not written as null, when
  // their helpers return nothing, and run_cpu_seconds is added only for an external intermediary.
  if (const auto& cost = facts.intermediaryCost) {
    json::object o{{"watched", cost->watched},
                   {"external", cost->external},
                   {"publishing_cpu_seconds", rounded(cost->phaseCpuSeconds, 3)},
                   {"publishing_deliveries", cost->phaseDeliveries},
                   {"base_resident_kib", cost->baseKiB},
                   {"peak_resident_kib", cost->peakKiB},
                   {"streams_held", cost->streams}};
    if (auto us = cpuPerDelivery(*cost)) o["cpu_us_per_delivery"] = rounded(*us, 2);
    if (auto kib = kibPerHeldStream(*cost)) o["kib_per_held_stream"] = rounded(*kib, 2);
    if (cost->external) o["run_cpu_seconds"] = rounded(cost->runCpuSeconds, 3);
    report["intermediary_cost"] = std::move(o);
  }
  json::array intermediaries;
  std::vector<Accounting::TargetFigures> perTarget = a.targetFigures();
  // Figures and addresses are paired by index, so a.targetFigures() must be in the order of
  // facts.targets. The loop stops at the shorter of the two, and an empty result leaves the key
  // out.
  for (std::size_t t = 0; t < perTarget.size() && t < facts.targets.size(); ++t) {
    const Accounting::TargetFigures& f = perTarget[t];
    intermediaries.push_back(json::object{{"address", facts.targets[t]},
                                          {"expected", f.expected},
                                          {"received", f.received},
                                          {"latency_ms", json::object{{"count", f.latency.count()},
                                                                      {"p50", ms(f.latency.percentileMicros(50))},
                                                                      {"p99", ms(f.latency.percentileMicros(99))},
                                                                      {"max", ms(f.latency.maxMicros())}}}});
  }
  if (!intermediaries.empty()) report["intermediaries"] = std::move(intermediaries);
  json::array stalls;
  for (const Stall& s : facts.stalls) {
    // Stall times count from the start of publishing, while the times in seriesJson count from
    // timeline.begun(). The two can't be laid on one axis without shifting one of them.
    auto since = [&](Clock::time_point t) {
      return rounded(std::chrono::duration<double>(t - facts.publishingBegan).count(), 3);
    };
    stalls.push_back(json::object{{"from_s", since(s.from)}, {"until_s", since(s.until)}, {"due", s.due}});
  }
  report["stalls"] = std::move(stalls);
  report["transport"] = facts.longPoll ? "longpoll" : "stream";
  if (facts.longPoll) report["between_polls"] = facts.betweenPolls;
  if (const auto& churn = facts.churn) {
    report["churn"] = json::object{
        {"per_s", churn->perSecond}, {"changes", churn->changes}, {"in_flight_at_change", churn->inFlight}};
  }
  if (const auto& r = facts.reconnect) {
    json::object o{{"at_s", r->atSeconds}, {"in_flight_at_change", r->inFlight}};
    // Null stands for a reconnect with no recorded recovery time, so the key is there whenever the
    // reconnect member is.
    o["back_after_s"] = r->backAfterSeconds ? json::value(rounded(*r->backAfterSeconds, 3)) : json::value(nullptr);
    report["reconnect"] = std::move(o);
  }
  report["latency_ms"] = json::object{{"count", l.count()},
                                      {"p50", ms(l.percentileMicros(50))},
                                      {"p90", ms(l.percentileMicros(90))},
                                      {"p99", ms(l.percentileMicros(99))},
                                      {"p999", ms(l.percentileMicros(99.9))},
                                      {"max", ms(l.maxMicros())},
                                      {"before_stamp", c.beforeStamp}};
  json::array perEvent;
  // Stops at the number of events actually published: if 100 were planned and 40 went out, there
  // are 40 entries. seq counts from 1, so index 0 is event 1.
  for (std::size_t i = 0; i < a.events() && static_cast<std::int64_t>(i) < c.published; ++i) {
    EventFigures e = a.eventFigures(i);
    perEvent.push_back(json::object{
        {"seq", i + 1}, {"deliveries", e.count}, {"p50", ms(e.p50)}, {"p99", ms(e.p99)}, {"max", ms(e.max)}});
  }
  report["latency_per_event_ms"] = std::move(perEvent);
  // proxy, probes and engine are written as null when they don't apply. That differs from
  // channels, intermediary_cost, churn and reconnect, whose keys are then missing, and readers of
  // the report have to handle both forms.
  if (const auto& relay = facts.relay) {
    report["proxy"] = json::object{{"lines_expected", relay->expected},
                                   {"lines_received", relay->received},
                                   {"in_order", relay->inOrder},
                                   {"one_chunk_each", relay->oneChunkEach},
                                   {"error", relay->error}};
  } else {
    report["proxy"] = nullptr;
  }
  json::array processes;
  // exit_status is null for a process not marked as ended, which keeps it apart from one that
  // exited with status 0.
  for (const auto& p : facts.processes) {
    processes.push_back(json::object{{"name", p.name},
                                     {"pid", p.pid},
                                     {"role", p.role},
                                     {"streams", p.streams},
                                     {"exit_status", p.ended ? json::value(p.status) : json::value(nullptr)},
                                     {"signal", p.signal},
                                     {"last_line", p.lastLine},
                                     {"peak_resident_kib", p.peakKiB},
                                     {"base_resident_kib", p.baseKiB},
                                     {"cpu_s", rounded(p.cpuSeconds, 2)}});
  }
  report["processes"] = std::move(processes);
  json::array deaths;
  for (const Death& death : facts.deaths) {
    deaths.push_back(json::object{{"name", death.name},
                                  {"role", death.role},
                                  {"pid", death.pid},
                                  {"t_s", rounded(death.seconds, 1)},
                                  {"exit_status", death.status},
                                  {"signal", death.signal},
                                  {"how", endText(death.status, death.signal)},
                                  {"streams", death.streams},
                                  {"last_line", death.lastLine}});
  }
  report["deaths"] = std::move(deaths);
  json::array thresholds;
  // The thresholds are evaluated here from the facts, because the verdict carries only ok and its
  // reasons, not the value measured for each threshold.
  for (const ThresholdResult& t : checkThresholds(facts)) {
    thresholds.push_back(json::object{{"threshold", t.threshold.text}, {"held", t.held}, {"value", t.value}});
  }
  report["thresholds"] = std::move(thresholds);
  json::array errors;
  for (const auto& [kind, entry] : a.errors()) {
    errors.push_back(json::object{{"kind", kind}, {"count", entry.count}, {"example", entry.example}});
  }
  report["errors"] = std::move(errors);
  report["load"] = nativeLoad(facts) ? "native" : "client";
  report["load_warning"] = facts.loadWarning.empty() ? json::value(nullptr) : json::value(facts.loadWarning);
  // client_log_added_ms subtracts percentiles of two separate distributions: a client p50 of 5.0
  // ms against a probe p50 of 4.2 ms gives 0.8. It is not the percentile of per-message
  // differences, and it turns negative if the probes' percentile is the higher one. It is null
  // when the probes have no samples.
  if (const auto& p = facts.probes) {
    const cluster::Histogram& h = p->latency;
    report["probes"] = json::object{
        {"streams", p->streams},
        {"opened", p->opened},
        {"received", p->received},
        {"kernel_stamped", p->kernelStamped},
        {"latency_ms", json::object{{"count", h.count()},
                                    {"p50", ms(h.percentileMicros(50))},
                                    {"p90", ms(h.percentileMicros(90))},
                                    {"p99", ms(h.percentileMicros(99))},
                                    {"max", ms(h.maxMicros())}}},
        // What the clients' log lines and their reading added to the intermediary's own delay.
        {"client_log_added_ms",
         h.count() == 0 ? json::value(nullptr)
                        : json::value(json::object{{"p50", ms(l.percentileMicros(50) - h.percentileMicros(50))},
                                                   {"p99", ms(l.percentileMicros(99) - h.percentileMicros(99))}})},
        {"histogram", h.toJson()}};
  } else {
    report["probes"] = nullptr;
  }
  if (const auto& e = facts.engine) {
    report["engine"] = json::object{
        {"threads", e->threads},
        {"kernel_stamped", e->kernelStamped},
        {"read_timed", e->readTimed},
        {"read_after_stamp_ms", json::object{{"p99", ms(e->backlogP99Micros)}, {"max", ms(e->backlogMaxMicros)}}}};
  } else {
    report["engine"] = nullptr;
  }
  json::object memory;
  // The role becomes part of the key, as in client_kib_per_stream, and a role for which no figure
  // can be worked out is skipped. The memory object may therefore be empty.
  for (const char* role : {"client", "engine", "gripd"}) {
    if (auto kib = kibPerStream(facts, role)) memory[std::string(role) + "_kib_per_stream"] = rounded(*kib, 1);
  }
  report["memory"] = std::move(memory);
  double children = childrenCpu(facts);
  // The rig's own part of all CPU time spent: 2 s beside 6 s in the children gives 2 / 8 = 0.25.
  // The test on the sum avoids dividing by zero when no CPU time was recorded.
  double share = facts.rigCpuSeconds + children > 0 ? facts.rigCpuSeconds / (facts.rigCpuSeconds + children) : 0;
  report["rig"] = json::object{{"cpu_s", rounded(facts.rigCpuSeconds, 2)}, {"cpu_share", rounded(share, 3)}};
  if (facts.maxP99Ms) report["max_p99_ms"] = *facts.maxP99Ms;
  report["drain_limit"] = facts.drainLimit.empty() ? json::value(nullptr) : json::value(facts.drainLimit);
  report["kernel_tcp"] = kernelTcpJson(facts.kernelTcp);
  std::string out;
  // writeJson is used instead of json::serialize so that a double such as 2.0 comes out as "2",
  // which assembleReport's parse then reads as an integer.
  writeJson(out, report);
  return out + "\n";
}

// Builds arrays that run parallel to t_s, one entry per tick. The stream counts are copied as the
// timeline has them, while deliveries and errors arrive as running totals and are turned into
// differences between ticks.
json::object seriesJson(const Timeline& timeline, const Accounting& accounting) {
  const std::vector<double>& seconds = timeline.seconds();
  const std::vector<std::uint64_t>& deliveries = timeline.deliveries();
  json::object series;
  series["t_s"] = numbers(seconds, 3);
  json::array open(timeline.streamsOpen().begin(), timeline.streamsOpen().end());
  series["streams_open"] = std::move(open);
  series["streams_opened"] = json::array(timeline.streamsOpened().begin(), timeline.streamsOpened().end());
  series["streams_failed"] = json::array(timeline.streamsFailed().begin(), timeline.streamsFailed().end());
  std::vector<double> rate;
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    // The first tick is measured from zero: totals of 500 and 1700 at 1 s and 2 s give rates of
    // 500 and 1200. A span of zero yields 0 instead of a division by zero. seconds is indexed by
    // the deliveries' index, so it must be at least as long.
    double before = i == 0 ? 0 : static_cast<double>(deliveries[i - 1]);
    double span = i == 0 ? seconds[0] : seconds[i] - seconds[i - 1];
    rate.push_back(span > 0 ? (static_cast<double>(deliveries[i]) - before) / span : 0);
  }
  series["deliveries_per_s"] = numbers(rate, 1);

  json::array processes;
  for (const ProcessSeries& p : timeline.processes()) {
    processes.push_back(json::object{{"name", p.name},
                                     {"role", p.role},
                                     {"pid", p.pid},
                                     {"cpu_cores", numbers(p.cpuCores, 3)},
                                     {"resident_kib", numbers(p.residentKiB, 0)}});
  }
  series["processes"] = std::move(processes);

  json::array errors;
  for (const auto& [kind, counts] : timeline.errors()) {
    json::array perTick;
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
      // A kind's counts may cover fewer ticks than the timeline. The last total is then carried
      // on, so the remaining ticks show no new errors: totals of 2 and 5 over four ticks give 2,
      // 3, 0, 0. The subtraction is unsigned, so the totals must never go down.
      std::uint64_t now = i < counts.size() ? counts[i] : before;
      perTick.emplace_back(now - before);
      before = now;
    }
    errors.push_back(json::object{{"kind", kind}, {"per_tick", std::move(perTick)}});
  }
  series["errors"] = std::move(errors);

  // Each event's latency at the moment it was sent, on the ticks' time axis.
  json::array events;
  const auto& sent = accounting.eventSent();
  for (std::size_t i = 0; i < accounting.events() && i < sent.size(); ++i) {
    EventFigures e = accounting.eventFigures(i);
    // An event with no deliveries has no latency to show, and a default time point marks one with
    // no send time. Skipping them leaves gaps in seq, since seq still comes from the event's
    // index.
    if (e.count == 0 || sent[i] == Clock::time_point()) continue;
    // This local ms hides the helper that reportJson uses and keeps one decimal: 4250 us becomes
    // 42.5, rounds to 43 and is stored as 4.3.
    auto ms = [](std::int64_t micros) { return std::round(static_cast<double>(micros) / 100.0) / 10.0; };
    events.push_back(json::object{
        {"seq", i + 1},
        {"t_s", std::round(std::chrono::duration<double>(sent[i] - timeline.begun()).count() * 1000) / 1000},
        {"p50_ms", ms(e.p50)},
        {"p99_ms", ms(e.p99)},
        {"max_ms", ms(e.max)}});
  }
  series["event_latency"] = std::move(events);
  return series;
}

json::object settingsJson(const Settings& s) {
  // Zero or less means the setting was not given, and is recorded as null so that it isn't
  // mistaken for a chosen value.
  auto orNull = [](double value) { return value > 0 ? json::value(value) : json::value(nullptr); };
  auto textOrNull = [](const std::string& text) { return text.empty() ? json::value(nullptr) : json::value(text); };
  json::array pids(s.intermediaryPids.begin(), s.intermediaryPids.end());
  json::array thresholds;
  for (const Threshold& t : s.thresholds) thresholds.emplace_back(t.text);
  // %g keeps six significant digits at most, so the text fits the buffer whatever the exponent. It
  // is formatted in every case but used only when there are channels and the exponent is above 0.
  char zipf[32];
  std::snprintf(zipf, sizeof zipf, "zipf:%g", s.channels.zipf);
  // publish_key records only whether a key was set, and the key's text stays out of this object.
  // Settings that have no meaning for the chosen mode are null: the channel members without
  // channels, and probes under native load or with agents.
  json::object o{
      {"streams", s.streams},
      {"events", s.events},
      {"rate_per_s", s.rate},
      {"duration_s", orNull(s.durationS)},
      {"size", s.size},
      {"intermediary", s.intermediary},
      {"publish", textOrNull(s.publish)},
      {"publish_key", !s.publishKey.empty()},
      {"proxy", s.proxy},
      {"streams_per_process", s.streamsPerProcess},
      {"load", s.load == Load::Native ? "native" : "client"},
      {"probes", s.load == Load::Client && s.agents == 0 ? json::value(s.probes) : json::value(nullptr)},
      {"logs", s.logs == Settings::Logs::All    ? "all"
               : s.logs == Settings::Logs::None ? "none"
                                                : "errors"},
      {"channels", s.channels.count > 0 ? json::value(s.channels.count) : json::value(nullptr)},
      {"channel_spread", s.channels.count == 0 ? json::value(nullptr)
                         : s.channels.zipf > 0 ? json::value(zipf)
                                               : json::value("even")},
      {"publish_mode", s.channels.count == 0 ? json::value(nullptr) : json::value(s.channels.each ? "each" : "all")},
      {"origin", s.channels.count > 0 ? json::value(s.origin) : json::value(nullptr)},
      {"transport", s.longPoll ? "longpoll" : "stream"},
      {"open_rate_per_s", orNull(s.openRate)},
      {"churn_per_s", orNull(s.churn)},
      {"reconnect_at_s", orNull(s.reconnectAtS)},
      {"intermediary_pids", std::move(pids)},
      {"intermediary_cgroup", textOrNull(s.intermediaryCgroup)},
      {"thresholds", std::move(thresholds)},
      {"max_p99_ms", s.maxP99Ms ? json::value(*s.maxP99Ms) : json::value(nullptr)},
      {"junit", textOrNull(s.junit)},
      {"metrics", textOrNull(s.metrics)},
      {"agents", s.agents}};
  // These members exist only in runs with agents, unlike the settings above, whose keys are there
  // for every run.
  if (s.agents > 0) {
    o["listen"] = s.listen;
    o["agent_wait_s"] = s.agentWaitSeconds;
    o["on_agent_loss"] = s.continueOnAgentLoss ? "continue" : "fail";
    o["serve_report_s"] = s.serveReportSeconds;
  }
  return o;
}

json::object runDetails(const Settings& settings, const Timeline& timeline, const Accounting& accounting) {
  json::object details;
  details["series"] = seriesJson(timeline, accounting);
  details["latency_percentiles_ms"] = latencyCurve(accounting.latency());
  details["settings"] = settingsJson(settings);
  // The compiler and Boost versions are macros fixed when this code was built, so they describe
  // the build and not the machine it runs on.
  details["versions"] = json::object{
      {"compiler", __VERSION__},
      {"boost", BOOST_LIB_VERSION},
      {"intermediary", settings.intermediary == "embedded" ? "gripd of this build" : settings.intermediary}};
  Machine m = describeMachine();
  // The wall clock's time of the run's start, in UTC.
  auto started = std::chrono::system_clock::now() -
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - timeline.begun());
  // started is worked out from the time elapsed on Clock, taken off the present wall clock: a call
  // at 12:10:00, 600 s after the timeline began, gives 12:00:00. If the system's clock is set
  // during the run, the date shifts by the same amount.
  std::time_t seconds = std::chrono::system_clock::to_time_t(started);
  std::tm utc{};
  // gmtime_r fills the caller's own struct, where gmtime would return a shared static one. The
  // formatted date takes 20 characters and its terminator, well within the 32.
  gmtime_r(&seconds, &utc);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
  details["run"] =
      json::object{{"date", date}, {"command_line", settings.commandLine}, {"commit", RIG_COMMIT}, {"host", m.host}};
  details["machine"] = json::object{{"host", m.host},
                                    {"kernel", m.kernel},
                                    {"cores", m.cores},
                                    {"memory_bytes", m.memoryBytes},
                                    {"open_file_limit", m.openFileLimit}};
  return details;
}

// An empty published set is written as null, while empty before and after sets are written as
// empty objects.
json::object kernelTcpJson(const KernelTcp& tcp) {
  auto object = [](const KernelCounters& counters) {
    json::object out;
    for (const auto& [name, value] : counters) out[name] = value;
    return out;
  };
  return json::object{{"before", object(tcp.before)},
                      {"published", tcp.published.empty() ? json::value(nullptr) : json::value(object(tcp.published))},
                      {"after", object(tcp.after)},
                      {"delta", object(tcp.delta())}};
}

// The figures pass through their text once, so that whole numbers among
// them are written as integers; the details are written as Boost.JSON has them.
json::object assembleReport(const RunFacts& facts, const Verdict& verdict, const json::object& details,
                            std::optional<json::array> agents) {
  // The parse gives "2" back as an integer and "1.66" as a double. It throws on malformed text, so
  // whatever reportJson emits must be valid JSON.
  json::object report = json::parse(reportJson(facts, verdict)).as_object();
  // A key the figures already hold wins over the same key in the details, so details can add
  // members but not replace any.
  for (const auto& [key, value] : details) {
    if (!report.contains(key)) report[key] = value;
  }
  // Unlike the details, the agents member replaces whatever is under that key. Without a value the
  // key isn't added.
  if (agents) report["agents"] = std::move(*agents);
  return report;
}

// Gives any JSON value the same number format as the figures, without a trailing newline.
// writeReportFiles adds that itself.
std::string plainJson(const json::value& value) {
  std::string out;
  writeJson(out, value);
  return out;
}

// Writes in order and returns at the first failure, so files written before it stay in the
// directory and the later ones are not attempted. The caller gets the error of the write that
// failed.
platform::Error writeReportFiles(const std::string& dir, const std::string& summary, const json::object& report) {
  if (platform::Error error = writeFile(dir + "/summary.txt", summary)) return error;
  if (platform::Error error = writeFile(dir + "/report.json", plainJson(report) + "\n")) return error;
  return writeFile(dir + "/report.html", htmlReport(report));
}

}  // namespace rig
