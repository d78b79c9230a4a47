#include "rig/report/report.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace rig {

namespace json = boost::json;

namespace {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double ms(std::int64_t micros) { return static_cast<double>(micros) / 1000.0; }

double rounded(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// JSON as Boost.JSON writes it, but numbers as plain decimals in their
// shortest form ("2", "1.66"), never "2E0": the values come rounded to the
// summary's precision or kept exact (latencies in whole microseconds).
void writeJson(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::double_: {
      char text[64];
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

std::int64_t percentileOf(const std::vector<std::int64_t>& sorted, double percent) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(static_cast<double>(sorted.size()) * percent / 100.0));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string rateText(double rate) {
  std::string text = fixed(rate, rate < 1 ? 3 : 2);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

bool clientsFinished(const RunFacts& facts) {
  for (const auto& p : facts.processes) {
    if (p.role == "client" && (!p.ended || p.status != 0 || p.lastOutLine != "done")) return false;
  }
  return true;
}

std::int64_t clientProcesses(const RunFacts& facts) {
  return std::count_if(facts.processes.begin(), facts.processes.end(),
                       [](const ProcessRow& p) { return p.role == "client"; });
}

// What the streams added to the resident memory of a role's processes (peak
// less the size before they opened) over the streams they held.
std::optional<double> kibPerStream(const RunFacts& facts, const std::string& role) {
  std::int64_t kib = 0;
  std::int64_t streams = 0;
  for (const auto& p : facts.processes) {
    if (p.role != role) continue;
    kib += std::max<std::int64_t>(0, p.peakKiB - p.baseKiB);
    streams += p.streams;
  }
  if (streams == 0 || kib == 0) return std::nullopt;
  return static_cast<double>(kib) / static_cast<double>(streams);
}

double childrenCpu(const RunFacts& facts) {
  double seconds = 0;
  for (const auto& p : facts.processes) seconds += p.cpuSeconds;
  return seconds;
}

bool proxyOk(const RunFacts& facts) {
  const auto& relay = facts.relay;
  return !relay ||
         (relay->received == relay->expected && relay->inOrder && relay->oneChunkEach && relay->error.empty());
}

std::string notArrivedText(const RunFacts& facts) {
  return facts.drainLimit.empty() ? "not arrived before the run ended"
                                  : "not arrived within the limit (" + facts.drainLimit + ")";
}

}  // namespace

std::string formatMicros(std::int64_t micros) {
  if (micros < 1000) return std::to_string(micros) + " us";
  double millis = ms(micros);
  if (millis < 10) return fixed(millis, 2) + " ms";
  if (millis < 100) return fixed(millis, 1) + " ms";
  if (millis < 1000) return fixed(millis, 0) + " ms";
  return fixed(millis / 1000.0, millis < 10'000 ? 2 : 1) + " s";
}

Verdict judge(const RunFacts& facts) {
  const Counts& c = facts.counts;
  Verdict verdict;
  auto& why = verdict.reasons;
  if (facts.interrupted) why.push_back("interrupted");
  for (const auto& f : facts.failures) why.push_back(f);
  // A run that ended before any client started has nothing else to say.
  if (clientProcesses(facts) == 0) {
    if (why.empty()) why.push_back("no client was started");
    return verdict;
  }
  if (c.opened < c.requested) why.push_back(std::to_string(c.requested - c.opened) + " streams did not open");
  if (c.endedEarly > 0) why.push_back(std::to_string(c.endedEarly) + " streams ended early");
  if (c.publishedToEvery < facts.eventsRequested) {
    why.push_back(std::to_string(c.publishedToEvery) + " of " + std::to_string(facts.eventsRequested) +
                  " events published");
  }
  const Deliveries& d = c.deliveries;
  if (c.lost > 0) why.push_back(std::to_string(c.lost) + " deliveries lost");
  if (c.notArrived > 0) why.push_back(std::to_string(c.notArrived) + " deliveries " + notArrivedText(facts));
  if (d.corrupted > 0) why.push_back(std::to_string(d.corrupted) + " deliveries corrupted");
  if (d.duplicated > 0) why.push_back(std::to_string(d.duplicated) + " deliveries duplicated");
  if (d.outOfOrder > 0) why.push_back(std::to_string(d.outOfOrder) + " deliveries out of order");
  if (c.overDelivered > 0) why.push_back(std::to_string(c.overDelivered) + " deliveries beyond those expected");
  if (d.unexpected > 0) why.push_back(std::to_string(d.unexpected) + " event blocks the rig did not publish");
  if (!proxyOk(facts)) why.push_back("the proxy's relay was incomplete or out of order");
  if (!clientsFinished(facts)) why.push_back("a client did not end with \"done\" and status 0");
  if (facts.maxP99Ms) {
    double p99 = ms(c.latencyP99Micros);
    if (c.latencyCount == 0 || p99 > *facts.maxP99Ms) {
      why.push_back("latency p99 " + fixed(p99, 1) + " ms is above --max-p99 " + rateText(*facts.maxP99Ms) + " ms");
    }
  }
  verdict.ok = why.empty();
  return verdict;
}

std::string summary(const RunFacts& facts, const Verdict& verdict) {
  const Accounting& a = *facts.accounting;
  const Counts& c = facts.counts;
  const Deliveries& d = c.deliveries;
  std::string out;
  auto row = [&out](const std::string& label, const std::string& text) {
    out += label;
    out.append(label.size() < 12 ? 12 - label.size() : 1, ' ');
    out += text + "\n";
  };

  if (clientProcesses(facts) == 0) {
    row("result", std::string(facts.interrupted ? "INTERRUPTED" : "FAILED") + ": " + verdict.reasons.front() +
                      "   (report in " + facts.reportDir + ")");
    return out;
  }
  std::vector<std::int64_t> opens = a.openTimes();
  std::string openText = std::to_string(c.opened) + " of " + std::to_string(c.requested) + " opened";
  if (!opens.empty()) {
    openText +=
        " (p50 " + formatMicros(percentileOf(opens, 50)) + ", max " + formatMicros(opens.back()) + " after start)";
  }
  row("streams",
      openText + ", " + std::to_string(c.failed) + " failed, " + std::to_string(c.endedEarly) + " ended early");
  std::string achieved;
  if (c.published > 1 && a.achievedRate() < facts.rate * 0.95) {
    achieved = " (" + rateText(a.achievedRate()) + "/s achieved: the publish endpoint answered slower)";
  }
  row("events", std::to_string(c.published) + " published at " + rateText(facts.rate) + "/s" + achieved + ", " +
                    std::to_string(facts.size) + " bytes each");
  if (c.opened == 0) {
    row("deliveries", "none: no stream opened");
  } else {
    row("deliveries", std::to_string(d.received) + " of " + std::to_string(c.expected) + ", " + std::to_string(c.lost) +
                          " lost, " +
                          (c.notArrived ? std::to_string(c.notArrived) + " " + notArrivedText(facts) + ", " : "") +
                          std::to_string(d.duplicated) + " duplicated, " + std::to_string(d.outOfOrder) +
                          " out of order" + (d.corrupted ? ", " + std::to_string(d.corrupted) + " corrupted" : "") +
                          (c.overDelivered ? ", " + std::to_string(c.overDelivered) + " beyond those expected" : "") +
                          (d.unexpected ? ", " + std::to_string(d.unexpected) + " not published by the rig" : ""));
  }
  const Stats& l = a.latency();
  if (l.count() > 0) {
    row("latency", "p50 " + formatMicros(l.percentileMicros(50)) + "  p90 " + formatMicros(l.percentileMicros(90)) +
                       "  p99 " + formatMicros(l.percentileMicros(99)) + "  p99.9 " +
                       formatMicros(l.percentileMicros(99.9)) + "  max " + formatMicros(l.maxMicros()) +
                       "  (publish to client log line)");
  } else {
    row("latency", "no deliveries");
  }
  if (const auto& relay = facts.relay) {
    std::string text = std::to_string(relay->received) + " of " + std::to_string(relay->expected) + " lines relayed";
    text += relay->inOrder ? " in order" : ", not in order";
    text += relay->oneChunkEach ? ", one chunk each" : ", not one chunk each";
    if (!relay->error.empty()) text += " (" + relay->error + ")";
    row("proxy", text);
  }
  std::int64_t processes = clientProcesses(facts);
  std::string clients = std::to_string(processes) + (processes == 1 ? " process" : " processes");
  if (clientsFinished(facts)) {
    clients += processes == 1 ? ", \"done\" and exit status 0" : ", each \"done\" and exit status 0";
  } else {
    for (const auto& p : facts.processes) {
      if (p.role != "client" || (p.ended && p.status == 0 && p.lastOutLine == "done")) continue;
      clients += "; " + p.name + ": " + (p.ended ? "exit status " + std::to_string(p.status) : "still running") +
                 ", last line \"" + p.lastLine.substr(0, 100) + "\"";
    }
  }
  row("clients", clients);
  std::string memory;
  for (const char* role : {"client", "gripd"}) {
    if (auto kib = kibPerStream(facts, role)) {
      memory += (memory.empty() ? "" : ", ") + std::string(role) + " " + fixed(*kib, 1) + " KiB/stream";
    }
  }
  if (!memory.empty()) row("memory", memory + " (peak resident less before the streams opened)");
  if (auto kernel = kernelTcpLine(facts.kernelTcp)) row("kernel", *kernel);
  double children = childrenCpu(facts);
  double share =
      facts.rigCpuSeconds + children > 0 ? 100.0 * facts.rigCpuSeconds / (facts.rigCpuSeconds + children) : 0;
  row("rig", fixed(facts.rigCpuSeconds, 2) + " s CPU, " + fixed(share, 1) + "% of all CPU the run used, " +
                 fixed(facts.seconds, 1) + " s in all");

  int shown = 0;
  std::vector<std::pair<std::string, ErrorKind>> kinds(a.errors().begin(), a.errors().end());
  std::sort(kinds.begin(), kinds.end(), [](const auto& x, const auto& y) { return x.second.count > y.second.count; });
  for (const auto& [kind, entry] : kinds) {
    if (shown++ == 5) {
      row("", "... and " + std::to_string(kinds.size() - 5) + " more kinds (report.json)");
      break;
    }
    row(shown == 1 ? "errors" : "", std::to_string(entry.count) + "x " + kind);
    if (entry.example != kind) row("", "  e.g. " + entry.example.substr(0, 200));
  }
  std::string result = verdict.ok ? "OK" : facts.interrupted ? "INTERRUPTED" : "FAILED";
  if (!verdict.ok && !facts.interrupted) {
    result += ": ";
    for (std::size_t i = 0; i < verdict.reasons.size() && i < 3; ++i) result += (i ? "; " : "") + verdict.reasons[i];
  }
  row("result", result + "   (report in " + facts.reportDir + ")");
  return out;
}

std::string reportJson(const RunFacts& facts, const Verdict& verdict) {
  const Accounting& a = *facts.accounting;
  const Counts& c = facts.counts;
  const Deliveries& d = c.deliveries;
  const Stats& l = a.latency();
  std::vector<std::int64_t> opens = a.openTimes();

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
                                   {"open_ms", json::object{{"p50", ms(percentileOf(opens, 50))},
                                                            {"p99", ms(percentileOf(opens, 99))},
                                                            {"max", ms(opens.empty() ? 0 : opens.back())}}}};
  report["events"] = json::object{{"requested", facts.eventsRequested},
                                  {"published", c.published},
                                  {"rate_per_s", facts.rate},
                                  {"achieved_rate_per_s", rounded(a.achievedRate(), 3)},
                                  {"size", facts.size}};
  report["deliveries"] = json::object{{"expected", c.expected},
                                      {"received", d.received},
                                      {"lost", c.lost},
                                      {"not_arrived", c.notArrived},
                                      {"corrupted", d.corrupted},
                                      {"duplicated", d.duplicated},
                                      {"out_of_order", d.outOfOrder},
                                      {"over_delivered", c.overDelivered},
                                      {"unexpected", d.unexpected}};
  report["latency_ms"] = json::object{{"count", l.count()},
                                      {"p50", ms(l.percentileMicros(50))},
                                      {"p90", ms(l.percentileMicros(90))},
                                      {"p99", ms(l.percentileMicros(99))},
                                      {"p999", ms(l.percentileMicros(99.9))},
                                      {"max", ms(l.maxMicros())}};
  json::array perEvent;
  for (std::size_t i = 0; i < a.eventLatency().size() && static_cast<std::int64_t>(i) < c.published; ++i) {
    const Stats& e = a.eventLatency()[i];
    perEvent.push_back(json::object{{"seq", i + 1},
                                    {"deliveries", e.count()},
                                    {"p50", ms(e.percentileMicros(50))},
                                    {"p99", ms(e.percentileMicros(99))},
                                    {"max", ms(e.maxMicros())}});
  }
  report["latency_per_event_ms"] = std::move(perEvent);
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
  for (const auto& p : facts.processes) {
    processes.push_back(json::object{{"name", p.name},
                                     {"pid", p.pid},
                                     {"role", p.role},
                                     {"streams", p.streams},
                                     {"exit_status", p.ended ? json::value(p.status) : json::value(nullptr)},
                                     {"last_line", p.lastLine},
                                     {"peak_resident_kib", p.peakKiB},
                                     {"base_resident_kib", p.baseKiB},
                                     {"cpu_s", rounded(p.cpuSeconds, 2)}});
  }
  report["processes"] = std::move(processes);
  json::array errors;
  for (const auto& [kind, entry] : a.errors()) {
    errors.push_back(json::object{{"kind", kind}, {"count", entry.count}, {"example", entry.example}});
  }
  report["errors"] = std::move(errors);
  json::object memory;
  for (const char* role : {"client", "gripd"}) {
    if (auto kib = kibPerStream(facts, role)) memory[std::string(role) + "_kib_per_stream"] = rounded(*kib, 1);
  }
  report["memory"] = std::move(memory);
  double children = childrenCpu(facts);
  double share = facts.rigCpuSeconds + children > 0 ? facts.rigCpuSeconds / (facts.rigCpuSeconds + children) : 0;
  report["rig"] = json::object{{"cpu_s", rounded(facts.rigCpuSeconds, 2)}, {"cpu_share", rounded(share, 3)}};
  if (facts.maxP99Ms) report["max_p99_ms"] = *facts.maxP99Ms;
  report["drain_limit"] = facts.drainLimit.empty() ? json::value(nullptr) : json::value(facts.drainLimit);
  report["kernel_tcp"] = kernelTcpJson(facts.kernelTcp);
  std::string out;
  writeJson(out, report);
  return out + "\n";
}

bool writePlotFiles(const RunFacts& facts) {
  const Accounting& a = *facts.accounting;
  if (a.latency().count() == 0) return false;
  const std::string& dir = facts.reportDir;

  std::ofstream events(dir + "/latency-events.dat");
  events << "# seq  sent_s  p50_ms  p90_ms  p99_ms  max_ms  deliveries\n";
  Clock::time_point first = a.eventSent().empty() ? Clock::time_point() : a.eventSent().front();
  for (std::size_t i = 0; i < a.eventLatency().size(); ++i) {
    const Stats& e = a.eventLatency()[i];
    if (e.count() == 0) continue;
    double sent = std::chrono::duration<double>(a.eventSent()[i] - first).count();
    events << i + 1 << ' ' << fixed(sent, 3) << ' ' << ms(e.percentileMicros(50)) << ' ' << ms(e.percentileMicros(90))
           << ' ' << ms(e.percentileMicros(99)) << ' ' << ms(e.maxMicros()) << ' ' << e.count() << '\n';
  }

  // About a hundred bars over the whole range.
  const Stats& all = a.latency();
  std::int64_t width = std::max<std::int64_t>(10, (all.maxMicros() / 100 + 9) / 10 * 10);
  std::vector<std::uint64_t> bars(static_cast<std::size_t>(all.maxMicros() / width) + 1);
  all.forEach([&](std::int64_t micros, std::uint64_t count) {
    bars[std::min(bars.size() - 1, static_cast<std::size_t>(micros / width))] += count;
  });
  std::ofstream distribution(dir + "/latency-all.dat");
  distribution << "# from_ms  deliveries\n";
  for (std::size_t i = 0; i < bars.size(); ++i) {
    distribution << ms(static_cast<std::int64_t>(i) * width) + ms(width) / 2 << ' ' << bars[i] << '\n';
  }

  std::ofstream script(dir + "/latency.gp");
  script << "set terminal pngcairo size 1000,900 noenhanced font ',10'\n"
            "set output 'latency.png'\n"
            "set multiplot layout 2,1 title 'delivery latency, publish request to the client log line ("
         << a.deliveries().received << " deliveries, " << a.opened() << " streams)'\n"
         << "set grid\n"
            "set key outside right top\n"
            "set title 'each event: latency percentiles against its publish time'\n"
            "set xlabel 'publish time (s after the first event)'\n"
            "set ylabel 'latency (ms)'\n"
            "set yrange [0:*]\n"
            "plot 'latency-events.dat' using 2:3 with linespoints title 'p50', "
            "'' using 2:4 with linespoints title 'p90', '' using 2:5 with linespoints title 'p99', "
            "'' using 2:6 with linespoints title 'max'\n"
            "set title 'all deliveries: how many took how long'\n"
            "set xlabel 'latency (ms)'\n"
            "set ylabel 'deliveries'\n"
            "set xrange [0:*]\n"
            "set style fill solid 0.6\n"
            "set boxwidth "
         << ms(width) * 0.9
         << "\n"
            "plot 'latency-all.dat' using 1:2 with boxes notitle\n"
            "unset multiplot\n";
  return events.good() && distribution.good() && script.good();
}

}  // namespace rig
