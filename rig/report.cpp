/*
 * Turns the facts of a finished run into a verdict, a text summary, a JSON report and files for
 * gnuplot. judge comes first, since summary and reportJson both take its Verdict and expect it to
 * belong to the same facts. The counts and latencies come from facts.accounting, which must be
 * set, whereas facts.proxy may be null when no proxy was checked. Times are held in microseconds
 * and converted only when written out.
 */
#include "report.hpp"

#include <boost/json.hpp>

#include <algorithm>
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

// Rounded to 0.1 ms, as the report gives every latency.
double roundedMs(std::int64_t micros) { return std::round(static_cast<double>(micros) / 100.0) / 10.0; }

// Nearest-rank percentile of values in ascending order: for 10 values, p50 has rank 5 and returns
// the fifth, and p99 has rank ceil(9.9) = 10 and returns the last. The clamp keeps the rank within
// the list, so 0 percent gives the first value.
std::int64_t percentileOf(const std::vector<std::int64_t>& sorted, double percent) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(static_cast<double>(sorted.size()) * percent / 100.0));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Drops the zeros that carry nothing: 2.5 is "2.50" and becomes "2.5", 10 is "10.00" and becomes
// "10". The point stops the loop, so zeros of the whole part survive.
std::string rateText(double rate) {
  std::string text = fixed(rate, rate < 1 ? 3 : 2);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// True as well when there are no clients at all, so callers look at clientProcesses first.
bool clientsFinished(const RunFacts& facts) {
  for (const auto& p : facts.processes) {
    if (p.role == "client" && (!p.ended || p.status != 0 || p.lastOutLine != "done")) return false;
  }
  return true;
}

std::int64_t clientProcesses(const RunFacts& facts) {
  return std::count_if(facts.processes.begin(), facts.processes.end(), [](const ProcessRow& p) { return p.role == "client"; });
}

// Peak resident memory of all processes of a role over the streams they held.
std::optional<double> kibPerStream(const RunFacts& facts, const std::string& role) {
  std::int64_t kib = 0;
  std::int64_t streams = 0;
  for (const auto& p : facts.processes) {
    if (p.role != role) continue;
    kib += p.peakKiB;
    streams += p.streams;
  }
  // Without streams or without a measured peak there is no meaningful figure, and the caller
  // leaves the role out. Two processes with peaks of 20480 and 10240 KiB holding 100 and 50
  // streams give 30720 / 150 = 204.8.
  if (streams == 0 || kib == 0) return std::nullopt;
  return static_cast<double>(kib) / static_cast<double>(streams);
}

// Sums over every role, not just the clients; the rig's own CPU time is kept separately in
// rigCpuSeconds.
double childrenCpu(const RunFacts& facts) {
  double seconds = 0;
  for (const auto& p : facts.processes) seconds += p.cpuSeconds;
  return seconds;
}

// Counts from the events really published, not those requested, so a run cut short does not also
// blame the proxy: 20 published events make 60 lines.
std::int64_t proxyLinesExpected(const RunFacts& facts) {
  return ProxyCaller::linesOf(facts.accounting->publishedCount());
}

// A null proxy means there was nothing to check and counts as good.
bool proxyOk(const RunFacts& facts) {
  const ProxyCaller* proxy = facts.proxy;
  return proxy == nullptr || (proxy->lines() == proxyLinesExpected(facts) && proxy->inOrder() &&
                              proxy->oneChunkEach() && !proxy->error());
}

}  // namespace

// Keeps about three significant digits: 850 gives "850 us", 1234 "1.23 ms", 45678 "45.7 ms",
// 1500000 "1.50 s" and 12345678 "12.3 s".
std::string formatMicros(std::int64_t micros) {
  if (micros < 1000) return std::to_string(micros) + " us";
  double millis = ms(micros);
  if (millis < 10) return fixed(millis, 2) + " ms";
  if (millis < 100) return fixed(millis, 1) + " ms";
  if (millis < 1000) return fixed(millis, 0) + " ms";
  return fixed(millis / 1000.0, millis < 10'000 ? 2 : 1) + " s";
}

// Collects every reason instead of stopping at the first, and a run is good only if none was
// found. The order matters: summary shows the first three, so interruptions and reported failures
// come before the counts that may follow from them.
Verdict judge(const RunFacts& facts) {
  const Accounting& a = *facts.accounting;
  Verdict verdict;
  auto& why = verdict.reasons;
  if (facts.interrupted) why.push_back("interrupted");
  for (const auto& f : facts.failures) why.push_back(f);
  // A run that ended before any client started has nothing else to say.
  if (clientProcesses(facts) == 0) {
    if (why.empty()) why.push_back("no client was started");
    return verdict;
  }
  if (a.opened() < a.requested()) why.push_back(std::to_string(a.requested() - a.opened()) + " streams did not open");
  if (a.endedEarly() > 0) why.push_back(std::to_string(a.endedEarly()) + " streams ended early");
  if (a.publishedCount() < facts.eventsRequested) {
    why.push_back(std::to_string(a.publishedCount()) + " of " + std::to_string(facts.eventsRequested) +
                  " events published");
  }
  const Deliveries& d = a.deliveries();
  if (a.lost() > 0) why.push_back(std::to_string(a.lost()) + " deliveries lost");
  if (d.duplicated > 0) why.push_back(std::to_string(d.duplicated) + " deliveries duplicated");
  if (d.outOfOrder > 0) why.push_back(std::to_string(d.outOfOrder) + " deliveries out of order");
  if (d.unexpected > 0) why.push_back(std::to_string(d.unexpected) + " event blocks the rig did not publish");
  if (!proxyOk(facts)) why.push_back("the proxy's relay was incomplete or out of order");
  if (!clientsFinished(facts)) why.push_back("a client did not end with \"done\" and status 0");
  if (facts.maxP99Ms) {
    double p99 = ms(a.latency().percentileMicros(99));
    // With a limit set, a run that measured no latency fails too, as its p99 proves nothing. A p99
    // equal to the limit passes.
    if (a.latency().count() == 0 || p99 > *facts.maxP99Ms) {
      why.push_back("latency p99 " + fixed(p99, 1) + " ms is above --max-p99 " + rateText(*facts.maxP99Ms) + " ms");
    }
  }
  verdict.ok = why.empty();
  return verdict;
}

std::string summary(const RunFacts& facts, const Verdict& verdict) {
  const Accounting& a = *facts.accounting;
  const Deliveries& d = a.deliveries();
  std::string out;
  // Pads the label to a column of 12, so "streams" is followed by 5 blanks; a longer label still
  // gets one. An empty label indents a continuation line.
  auto row = [&out](const std::string& label, const std::string& text) {
    out += label;
    out.append(label.size() < 12 ? 12 - label.size() : 1, ' ');
    out += text + "\n";
  };

  // Without clients the other rows would hold only zeros. reasons.front() needs a reason to be
  // there, which judge ensures by adding one in this case.
  if (clientProcesses(facts) == 0) {
    row("result", std::string(facts.interrupted ? "INTERRUPTED" : "FAILED") + ": " + verdict.reasons.front() +
                      "   (report in " + facts.reportDir + ")");
    return out;
  }
  // percentileOf and opens.back() both rely on these times being in ascending order.
  std::vector<std::int64_t> opens = a.openTimes();
  std::string openText = std::to_string(a.opened()) + " of " + std::to_string(a.requested()) + " opened";
  if (!opens.empty()) {
    openText += " (p50 " + formatMicros(percentileOf(opens, 50)) + ", max " + formatMicros(opens.back()) +
                " after start)";
  }
  row("streams", openText + ", " + std::to_string(a.failed()) + " failed, " + std::to_string(a.endedEarly()) +
                     " ended early");
  std::string achieved;
  // A shortfall is mentioned only beyond 5 percent: at a rate of 10, 9.4 is shown and 9.6 is not.
  // One event alone has no interval to take a rate from.
  if (a.publishedCount() > 1 && a.achievedRate() < facts.rate * 0.95) {
    achieved = " (" + rateText(a.achievedRate()) + "/s achieved: the publish endpoint answered slower)";
  }
  row("events", std::to_string(a.publishedCount()) + " published at " + rateText(facts.rate) + "/s" + achieved + ", " +
                    std::to_string(facts.size) + " bytes each");
  row("deliveries", std::to_string(d.received) + " of " + std::to_string(a.expected()) + ", " +
                        std::to_string(a.lost()) + " lost, " + std::to_string(d.duplicated) + " duplicated, " +
                        std::to_string(d.outOfOrder) + " out of order" +
                        (d.unexpected ? ", " + std::to_string(d.unexpected) + " not published by the rig" : ""));
  const Stats& l = a.latency();
  if (l.count() > 0) {
    row("latency", "p50 " + formatMicros(l.percentileMicros(50)) + "  p90 " + formatMicros(l.percentileMicros(90)) +
                       "  p99 " + formatMicros(l.percentileMicros(99)) + "  p99.9 " +
                       formatMicros(l.percentileMicros(99.9)) + "  max " + formatMicros(l.maxMicros()) +
                       "  (publish to client log line)");
  } else {
    row("latency", "no deliveries");
  }
  if (const ProxyCaller* p = facts.proxy) {
    std::string text = std::to_string(p->lines()) + " of " + std::to_string(proxyLinesExpected(facts)) +
                       " lines relayed";
    text += p->inOrder() ? " in order" : ", not in order";
    text += p->oneChunkEach() ? ", one chunk each" : ", not one chunk each";
    if (p->error()) text += " (" + p->error().text() + ")";
    row("proxy", text);
  }
  std::int64_t processes = clientProcesses(facts);
  std::string clients = std::to_string(processes) + (processes == 1 ? " process" : " processes");
  if (clientsFinished(facts)) {
    clients += processes == 1 ? ", \"done\" and exit status 0" : ", each \"done\" and exit status 0";
  } else {
    for (const auto& p : facts.processes) {
      // Skips the clients that ended well, by the same test as clientsFinished; the two must
      // change together, or the row could announce a problem without naming a process. The test
      // uses lastOutLine, but the text shows lastLine.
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
  if (!memory.empty()) row("memory", memory + " (peak resident)");
  double children = childrenCpu(facts);
  // The rig's part of all CPU time in percent: 2 s beside 6 s in the children is 25. The condition
  // avoids dividing by zero when nothing was measured.
  double share = facts.rigCpuSeconds + children > 0 ? 100.0 * facts.rigCpuSeconds / (facts.rigCpuSeconds + children) : 0;
  row("rig", fixed(facts.rigCpuSeconds, 2) + " s CPU, " + fixed(share, 1) + "% of all CPU the run used, " +
                 fixed(facts.seconds, 1) + " s in all");

  int shown = 0;
  // Copied into a vector to be sorted with the most frequent kind first; kinds with equal counts
  // come in no fixed order.
  std::vector<std::pair<std::string, ErrorKind>> kinds(a.errors().begin(), a.errors().end());
  std::sort(kinds.begin(), kinds.end(), [](const auto& x, const auto& y) { return x.second.count > y.second.count; });
  for (const auto& [kind, entry] : kinds) {
    // Five kinds are listed in full. With 8 kinds the sixth pass prints "... and 3 more kinds" and
    // stops. The increment here also makes `shown` 1 for the first kind, which alone carries the
    // label.
    if (shown++ == 5) {
      row("", "... and " + std::to_string(kinds.size() - 5) + " more kinds (report.json)");
      break;
    }
    row(shown == 1 ? "errors" : "", std::to_string(entry.count) + "x " + kind);
    if (entry.example != kind) row("", "  e.g. " + entry.example.substr(0, 200));
  }
  // An interrupted run is named as such without reasons, although judge has marked it as not ok.
  // Otherwise up to three reasons follow; the JSON report holds them all.
  std::string result = verdict.ok ? "OK" : facts.interrupted ? "INTERRUPTED" : "FAILED";
  if (!verdict.ok && !facts.interrupted) {
    result += ": ";
    for (std::size_t i = 0; i < verdict.reasons.size() && i < 3; ++i) result += (i ? "; " : "") + verdict.reasons[i];
  }
  row("result", result + "   (report in " + facts.reportDir + ")");
  return out;
}

// Gives the same facts as summary, but complete and under fixed keys: a run without clients still
// gets every section, and lists are not shortened. Readers of the file depend on the key names and
// on the units in their suffixes.
std::string reportJson(const RunFacts& facts, const Verdict& verdict) {
  const Accounting& a = *facts.accounting;
  const Deliveries& d = a.deliveries();
  const Stats& l = a.latency();
  std::vector<std::int64_t> opens = a.openTimes();

  json::object report;
  // Has just two values: an interrupted run is "failed" here and told apart by the flag below.
  report["result"] = verdict.ok ? "ok" : "failed";
  report["interrupted"] = facts.interrupted;
  json::array reasons;
  for (const auto& r : verdict.reasons) reasons.emplace_back(r);
  report["reasons"] = std::move(reasons);
  report["intermediary"] = facts.intermediary;
  report["seconds"] = facts.seconds;
  // When no stream opened, the three open times are 0, so they mean something only beside the
  // "opened" count.
  report["streams"] = json::object{
      {"requested", a.requested()},
      {"opened", a.opened()},
      {"failed", a.failed()},
      {"ended_early", a.endedEarly()},
      {"open_ms", json::object{{"p50", roundedMs(percentileOf(opens, 50))},
                               {"p99", roundedMs(percentileOf(opens, 99))},
                               {"max", roundedMs(opens.empty() ? 0 : opens.back())}}}};
  report["events"] = json::object{{"requested", facts.eventsRequested},
                                  {"published", a.publishedCount()},
                                  {"rate_per_s", facts.rate},
                                  {"achieved_rate_per_s", std::round(a.achievedRate() * 1000) / 1000},
                                  {"size", facts.size}};
  report["deliveries"] = json::object{{"expected", a.expected()},  {"received", d.received},
                                      {"lost", a.lost()},          {"duplicated", d.duplicated},
                                      {"out_of_order", d.outOfOrder}, {"unexpected", d.unexpected}};
  report["latency_ms"] = json::object{{"count", l.count()},
                                      {"p50", roundedMs(l.percentileMicros(50))},
                                      {"p90", roundedMs(l.percentileMicros(90))},
                                      {"p99", roundedMs(l.percentileMicros(99))},
                                      {"p999", roundedMs(l.percentileMicros(99.9))},
                                      {"max", roundedMs(l.maxMicros())}};
  json::array perEvent;
  // Both bounds are needed: events that were never published get no entry, even if a slot for
  // their latency exists. `seq` counts from 1, so index 0 is event 1.
  for (std::size_t i = 0; i < a.eventLatency().size() && static_cast<std::int64_t>(i) < a.publishedCount(); ++i) {
    const Stats& e = a.eventLatency()[i];
    perEvent.push_back(json::object{{"seq", i + 1},
                                    {"deliveries", e.count()},
                                    {"p50", roundedMs(e.percentileMicros(50))},
                                    {"p99", roundedMs(e.percentileMicros(99))},
                                    {"max", roundedMs(e.maxMicros())}});
  }
  report["latency_per_event_ms"] = std::move(perEvent);
  if (const ProxyCaller* p = facts.proxy) {
    report["proxy"] = json::object{{"lines_expected", proxyLinesExpected(facts)},
                                   {"lines_received", p->lines()},
                                   {"in_order", p->inOrder()},
                                   {"one_chunk_each", p->oneChunkEach()},
                                   {"error", p->error().text()}};
  } else {
    // An explicit null tells "no proxy was checked" from a proxy that relayed nothing.
    report["proxy"] = nullptr;
  }
  json::array processes;
  for (const auto& p : facts.processes) {
    // exit_status is null for a process that has not ended, since its status would otherwise pass
    // for a real one.
    processes.push_back(json::object{{"name", p.name},
                                     {"pid", p.pid},
                                     {"role", p.role},
                                     {"streams", p.streams},
                                     {"exit_status", p.ended ? json::value(p.status) : json::value(nullptr)},
                                     {"last_line", p.lastLine},
                                     {"peak_resident_kib", p.peakKiB},
                                     {"cpu_s", p.cpuSeconds}});
  }
  report["processes"] = std::move(processes);
  json::array errors;
  for (const auto& [kind, entry] : a.errors()) {
    errors.push_back(json::object{{"kind", kind}, {"count", entry.count}, {"example", entry.example}});
  }
  report["errors"] = std::move(errors);
  json::object memory;
  for (const char* role : {"client", "gripd"}) {
    // The key is built from the role, such as "client_kib_per_stream", and is absent when
    // kibPerStream has no figure.
    if (auto kib = kibPerStream(facts, role)) memory[std::string(role) + "_kib_per_stream"] = std::round(*kib * 10) / 10;
  }
  report["memory"] = std::move(memory);
  double children = childrenCpu(facts);
  // cpu_share is a fraction from 0 to 1, whereas the summary prints the same ratio in percent.
  report["rig"] = json::object{
      {"cpu_s", facts.rigCpuSeconds},
      {"cpu_share", facts.rigCpuSeconds + children > 0 ? facts.rigCpuSeconds / (facts.rigCpuSeconds + children) : 0}};
  if (facts.maxP99Ms) report["max_p99_ms"] = *facts.maxP99Ms;
  return json::serialize(report) + "\n";
}

// Writes two data files and the gnuplot script that draws them into the report folder. Returns
// false without creating any of them when no latency was measured, and also when writing is seen
// to fail.
bool writePlotFiles(const RunFacts& facts) {
  const Accounting& a = *facts.accounting;
  if (a.latency().count() == 0) return false;
  const std::string& dir = facts.reportDir;

  std::ofstream events(dir + "/latency-events.dat");
  events << "# seq  sent_s  p50_ms  p90_ms  p99_ms  max_ms  deliveries\n";
  // Publish times are plotted relative to the first event, which is therefore at 0 s.
  Clock::time_point first = a.eventSent().empty() ? Clock::time_point() : a.eventSent().front();
  for (std::size_t i = 0; i < a.eventLatency().size(); ++i) {
    const Stats& e = a.eventLatency()[i];
    // Events without deliveries have no latency to plot, so the first column can skip numbers.
    // eventSent is read at the same index as eventLatency, so it must reach at least as far as the
    // last event with deliveries.
    if (e.count() == 0) continue;
    double sent = std::chrono::duration<double>(a.eventSent()[i] - first).count();
    // The script below picks these columns by position, 2 for the time and 3 to 6 for p50, p90,
    // p99 and max; reordering them means changing its "using" clauses.
    events << i + 1 << ' ' << fixed(sent, 3) << ' ' << ms(e.percentileMicros(50)) << ' '
           << ms(e.percentileMicros(90)) << ' ' << ms(e.percentileMicros(99)) << ' ' << ms(e.maxMicros()) << ' '
           << e.count() << '\n';
  }

  // About a hundred bars over the whole range.
  const Stats& all = a.latency();
  // A hundredth of the largest latency, rounded up to a multiple of 10 us and never below 10,
  // which also rules out a division by zero. For a maximum of 123456 us: 1234, then 1240 us wide,
  // and 123456 / 1240 + 1 = 100 bars.
  std::int64_t width = std::max<std::int64_t>(10, (all.maxMicros() / 100 + 9) / 10 * 10);
  std::vector<std::uint64_t> bars(static_cast<std::size_t>(all.maxMicros() / width) + 1);
  all.forEach([&](std::int64_t micros, std::uint64_t count) {
    // A value past the last bar is counted in that bar instead of writing beyond the vector.
    bars[std::min(bars.size() - 1, static_cast<std::size_t>(micros / width))] += count;
  });
  std::ofstream distribution(dir + "/latency-all.dat");
  distribution << "# from_ms  deliveries\n";
  for (std::size_t i = 0; i < bars.size(); ++i) {
    // Writes the middle of each bar, because gnuplot centres a box on its x value: bar 2 at a
    // width of 1240 us is put at 2.48 + 0.62 = 3.1 ms.
    distribution << ms(static_cast<std::int64_t>(i) * width) + ms(width) / 2 << ' ' << bars[i] << '\n';
  }

  std::ofstream script(dir + "/latency.gp");
  // The data files and the image are named without a folder, so gnuplot has to be run inside the
  // report folder. The box width is 0.9 of a bar, in milliseconds like the x values, which leaves
  // a gap between neighbours.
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
  // A file that could not be opened leaves its stream in a failed state, and the writes to it do
  // nothing, so one check at the end covers opening as well.
  return events.good() && distribution.good() && script.good();
}

}  // namespace rig
