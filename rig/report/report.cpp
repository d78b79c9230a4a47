/*
 * Judges a run from its collected facts and words the result as a text summary. judge gathers one
 * reason for each expectation that was not met and passes the run only if there is none; summary
 * then takes that verdict and lays out labelled rows that end with the result. Both only read the
 * facts, and both stop early when no load was started. They share the small text builders and the
 * threshold check, so that a reason in the verdict and its row in the summary agree. judge has to
 * run first, on the same facts.
 */
#include "rig/report/report.hpp"

#include "rig/report/detail/figures.hpp"
#include "rig/report/thresholds.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace rig {

using namespace detail;

namespace {

// What follows "report" in the summary's last line: where the reader finds it.
std::string shownReport(const RunFacts& facts) {
  // The folder is named unless the caller set its own wording, which is then used as it stands,
  // without "in".
  return facts.reportShownAs.empty() ? "in " + facts.reportDir : facts.reportShownAs;
}

// Writes a rate without needless digits: 50 gives "50.00" and then "50", 2.5 gives "2.5", and
// 0.125 keeps its three decimals.
std::string rateText(double rate) {
  std::string text = fixed(rate, rate < 1 ? 3 : 2);
  while (text.back() == '0') text.pop_back();
  // The point also stops the loop above, so the zeros of "100.00" go but those of 100 stay.
  if (text.back() == '.') text.pop_back();
  return text;
}

// Matched by name, so process names must be unique within a run.
bool died(const RunFacts& facts, const ProcessRow& p) {
  return std::any_of(facts.deaths.begin(), facts.deaths.end(), [&](const Death& d) { return d.name == p.name; });
}

// Every client ended with "done" and status 0, but those that died: their
// deaths are named apart.
bool clientsFinished(const RunFacts& facts) {
  for (const auto& p : facts.processes) {
    // Without client rows, as when engines held the streams, nothing fails here and the answer is
    // true.
    if (p.role == "client" && !died(facts, p) && (!p.ended || p.status != 0 || p.lastOutLine != "done")) return false;
  }
  return true;
}

// Decides whether the summary has a "clients" row; engines are left out here and counted by
// loadsStarted.
std::int64_t clientProcesses(const RunFacts& facts) {
  return std::count_if(facts.processes.begin(), facts.processes.end(),
                       [](const ProcessRow& p) { return p.role == "client"; });
}

// What held the streams: client processes, or the engines of the rig and its agents.
std::int64_t loadsStarted(const RunFacts& facts) {
  return std::count_if(facts.processes.begin(), facts.processes.end(),
                       [](const ProcessRow& p) { return p.role == "client" || p.role == "engine"; });
}

// The two ways of timing add up to all deliveries: 90 stamped and 10 read gives "90 of 100 ... by
// the kernel's receive stamp, 10 by the engine's read". The read's delay is shown only if there
// were stamps to measure it from.
std::string engineText(const EngineFigures& e) {
  std::uint64_t all = e.kernelStamped + e.readTimed;
  std::string text = "the rig's own " + std::to_string(e.threads) + (e.threads == 1 ? " thread" : " threads") + "; " +
                     std::to_string(e.kernelStamped) + " of " + std::to_string(all) +
                     " deliveries timed by the kernel's receive stamp";
  if (e.readTimed > 0) text += ", " + std::to_string(e.readTimed) + " by the engine's read";
  if (e.kernelStamped > 0) text += "; read p99 " + formatMicros(e.backlogP99Micros) + " after the stamp";
  return text;
}

// A run without a relay passes. With one, the count, the order, the chunking and an empty error
// must all hold.
bool proxyOk(const RunFacts& facts) {
  const auto& relay = facts.relay;
  return !relay ||
         (relay->received == relay->expected && relay->inOrder && relay->oneChunkEach && relay->error.empty());
}

double secondsBetween(Clock::time_point from, Clock::time_point until) {
  return std::chrono::duration<double>(until - from).count();
}

// Each stall's length and start, the first three of them.
std::string stallsText(const RunFacts& facts) {
  const std::vector<Stall>& stalls = facts.stalls;
  std::string text = std::to_string(stalls.size()) + " with no delivery on any stream for over " +
                     std::to_string(Stalls::quiet.count()) + " s while deliveries were due:";
  // The count in front covers all stalls, while only three are described: with five, the text says
  // 5, lists three and ends with ", ...".
  for (std::size_t i = 0; i < stalls.size() && i < 3; ++i) {
    const Stall& s = stalls[i];
    text += std::string(i ? "," : "") + " " + fixed(secondsBetween(s.from, s.until), 1) + " s from " +
            fixed(secondsBetween(facts.publishingBegan, s.from), 1) + " s into the publishing (" +
            std::to_string(s.due) + " due)";
  }
  if (stalls.size() > 3) text += ", ...";
  return text;
}

// How the streams and events were spread, for the events row.
std::string channelsText(const ChannelSpread& spread) {
  // The text begins with a comma because it is appended to the events row; without channels
  // nothing is added.
  if (spread.count == 0) return "";
  std::string text = ", over " + std::to_string(spread.count) + (spread.count == 1 ? " channel" : " channels");
  if (spread.zipf > 0) text += " (zipf:" + rateText(spread.zipf) + ")";
  return text + (spread.each ? ", each event to one in turn" : ", each event to every one");
}

// Shared by the verdict's reason and the row under the latency, so that both read the same.
std::string beforeStampText(std::uint64_t n) {
  return std::to_string(n) + " deliveries before their publish stamp: clock bound exceeded";
}

std::string notArrivedText(const RunFacts& facts) {
  // Without a drain limit there is no deadline to name, so the text speaks of the run's end
  // instead.
  return facts.drainLimit.empty() ? "not arrived before the run ended"
                                  : "not arrived within the limit (" + facts.drainLimit + ")";
}

}  // namespace

std::string deathText(const Death& d) {
  return d.name + " died " + fixed(d.seconds, 1) + " s into the run (" + endText(d.status, d.signal) + ") with " +
         std::to_string(d.streams) + " open streams";
}

std::string formatMicros(std::int64_t micros) {
  if (micros < 1000) return std::to_string(micros) + " us";
  double millis = ms(micros);
  if (millis < 10) return fixed(millis, 2) + " ms";
  if (millis < 100) return fixed(millis, 1) + " ms";
  if (millis < 1000) return fixed(millis, 0) + " ms";
  return fixed(millis / 1000.0, millis < 10'000 ? 2 : 1) + " s";
}

// The order of the checks matters: the summary's result row shows only the first three reasons, so
// causes such as failures and deaths come before the counts that follow from them.
Verdict judge(const RunFacts& facts) {
  const Counts& c = facts.counts;
  Verdict verdict;
  auto& why = verdict.reasons;
  if (facts.interrupted) why.push_back("interrupted");
  for (const auto& f : facts.failures) why.push_back(f);
  for (const Death& d : facts.deaths) why.push_back(deathText(d));
  // A run that ended before any client started has nothing else to say.
  if (loadsStarted(facts) == 0) {
    // Ensures at least one reason on this early return, which summary relies on when it takes the
    // first one.
    if (why.empty()) why.push_back("no client was started");
    return verdict;
  }
  if (c.opened < c.requested) why.push_back(std::to_string(c.requested - c.opened) + " streams did not open");
  if (c.endedEarly > 0) why.push_back(std::to_string(c.endedEarly) + " streams ended early");
  // Compares the events that reached every publish endpoint, so one that only some of them took
  // still counts as missing.
  if (c.publishedToEvery < facts.eventsRequested) {
    why.push_back(std::to_string(c.publishedToEvery) + " of " + std::to_string(facts.eventsRequested) +
                  " events published");
  }
  const Deliveries& d = c.deliveries;
  if (c.skipped > 0) {
    why.push_back(std::to_string(c.skipped) + " deliveries skipped (a later event came on the stream)");
  }
  // lost includes lostDied, so each loss is named once: 12 lost with 5 of them died gives "7
  // deliveries lost" and "5 deliveries lost (process died)".
  if (c.lost > c.lostDied) why.push_back(std::to_string(c.lost - c.lostDied) + " deliveries lost");
  if (c.lostDied > 0) why.push_back(std::to_string(c.lostDied) + " deliveries lost (process died)");
  if (c.beforeStamp > 0) why.push_back(beforeStampText(c.beforeStamp));
  if (c.notArrived > 0) why.push_back(std::to_string(c.notArrived) + " deliveries " + notArrivedText(facts));
  if (d.corrupted > 0) why.push_back(std::to_string(d.corrupted) + " deliveries corrupted");
  if (d.duplicated > 0) why.push_back(std::to_string(d.duplicated) + " deliveries duplicated");
  if (d.outOfOrder > 0) why.push_back(std::to_string(d.outOfOrder) + " deliveries out of order");
  if (c.overDelivered > 0) why.push_back(std::to_string(c.overDelivered) + " deliveries beyond those expected");
  if (d.unexpected > 0) why.push_back(std::to_string(d.unexpected) + " event blocks the rig did not publish");
  if (!proxyOk(facts)) why.push_back("the proxy's relay was incomplete or out of order");
  if (!clientsFinished(facts)) why.push_back("a client did not end with \"done\" and status 0");
  // Evaluated from the facts here and again in summary; the two agree as long as the facts do not
  // change in between.
  for (const ThresholdResult& t : checkThresholds(facts)) {
    if (!t.held) why.push_back("threshold " + t.threshold.text + " not held: " + t.value);
  }
  if (facts.maxP99Ms) {
    double p99 = ms(c.latencyP99Micros);
    // Without deliveries there is no p99 to hold against the limit, and the run fails it. The
    // comparison uses the unrounded value: 100.04 ms fails a limit of 100 although the reason
    // shows 100.0.
    if (c.latencyCount == 0 || p99 > *facts.maxP99Ms) {
      why.push_back("latency p99 " + fixed(p99, 1) + " ms is above --max-p99 " + rateText(*facts.maxP99Ms) + " ms");
    }
  }
  // ok is derived from the reasons alone, so a new check only has to add its reason above.
  verdict.ok = why.empty();
  return verdict;
}

// Needs facts.accounting to be set and the verdict that judge gave for these same facts. Counts
// come mostly from facts.counts; latencies, opening times and error kinds come from the
// accounting.
std::string summary(const RunFacts& facts, const Verdict& verdict) {
  const Accounting& a = *facts.accounting;
  const Counts& c = facts.counts;
  const Deliveries& d = c.deliveries;
  std::string out;
  // Every label is at most 10 letters, so that two blanks at least part it from its text.
  auto row = [&out](const std::string& label, const std::string& text) {
    out += label;
    // Pads the label to 12 columns: "events" gets six blanks. An empty label gets twelve, which
    // makes the row a continuation of the one above.
    out.append(label.size() < 12 ? 12 - label.size() : 1, ' ');
    out += text + "\n";
  };

  if (loadsStarted(facts) == 0) {
    // front() needs a reason to be there; judge always leaves one when no load was started.
    row("result", std::string(facts.interrupted ? "INTERRUPTED" : "FAILED") + ": " + verdict.reasons.front() +
                      "   (report " + shownReport(facts) + ")");
    return out;
  }
  std::vector<std::int64_t> opens = a.openTimes();
  std::string openText = std::to_string(c.opened) + " of " + std::to_string(c.requested) + " opened";
  if (!opens.empty()) {
    // The last element is printed as the maximum, so this depends on openTimes() being in
    // ascending order.
    openText +=
        " (p50 " + formatMicros(percentileOf(opens, 50)) + ", max " + formatMicros(opens.back()) + " after start)";
  }
  // Paced, or refused: how fast they came, and how many did not.
  if (facts.openRate > 0 || c.failed > 0) {
    row("openings", (facts.openRate > 0 ? "paced at " + rateText(facts.openRate) + "/s: " : "not paced: ") +
                        rateText(openingRate(opens)) + "/s achieved, " + std::to_string(c.failed) +
                        " refused or failed" + (c.failed > 0 ? " (their reasons below)" : ""));
  }
  row("streams",
      openText + ", " + std::to_string(c.failed) + " failed, " + std::to_string(c.endedEarly) + " ended early");
  std::string achieved;
  // Allows 5%: at a rate of 100/s the note appears only below 95/s. A single event has no rate to
  // speak of, hence more than one.
  if (c.published > 1 && a.achievedRate() < facts.rate * 0.95) {
    achieved = " (" + rateText(a.achievedRate()) + "/s achieved: the publish endpoint answered slower)";
  }
  row("events", std::to_string(c.published) + " published at " + rateText(facts.rate) + "/s" + achieved + ", " +
                    std::to_string(facts.size) + " bytes each" + channelsText(facts.channels));
  if (c.opened == 0) {
    row("deliveries", "none: no stream opened");
  } else {
    // Lost, duplicated and out of order are shown even at 0, so that a good run says so; the other
    // categories appear only when they occurred.
    row("deliveries", std::to_string(d.received) + " of " + std::to_string(c.expected) + ", " +
                          (c.skipped ? std::to_string(c.skipped) + " skipped, " : "") +
                          std::to_string(c.lost - c.lostDied) + " lost, " +
                          (c.lostDied ? std::to_string(c.lostDied) + " lost (process died), " : "") +
                          (c.notArrived ? std::to_string(c.notArrived) + " " + notArrivedText(facts) + ", " : "") +
                          std::to_string(d.duplicated) + " duplicated, " + std::to_string(d.outOfOrder) +
                          " out of order" + (d.corrupted ? ", " + std::to_string(d.corrupted) + " corrupted" : "") +
                          (c.overDelivered ? ", " + std::to_string(c.overDelivered) + " beyond those expected" : "") +
                          (d.unexpected ? ", " + std::to_string(d.unexpected) + " not published by the rig" : ""));
  }
  std::vector<Accounting::TargetFigures> perTarget = a.targetFigures();
  // Targets are matched to their figures by position, and the second bound guards against a
  // shorter list of names.
  for (std::size_t t = 0; t < perTarget.size() && t < facts.targets.size(); ++t) {
    const Accounting::TargetFigures& f = perTarget[t];
    std::string text = facts.targets[t] + ": " + std::to_string(f.received) + " of " + std::to_string(f.expected);
    if (f.latency.count() > 0) {
      text += ", p50 " + formatMicros(f.latency.percentileMicros(50)) + "  p99 " +
              formatMicros(f.latency.percentileMicros(99)) + "  max " + formatMicros(f.latency.maxMicros());
    }
    // Only the first target carries the label; the others line up under it.
    row(t == 0 ? "via" : "", text);
  }
  const Stats& l = a.latency();
  if (l.count() > 0) {
    row("latency", "p50 " + formatMicros(l.percentileMicros(50)) + "  p90 " + formatMicros(l.percentileMicros(90)) +
                       "  p99 " + formatMicros(l.percentileMicros(99)) + "  p99.9 " +
                       formatMicros(l.percentileMicros(99.9)) + "  max " + formatMicros(l.maxMicros()) +
                       (nativeLoad(facts) ? "  (publish to delivery)" : "  (publish to client log line)"));
  } else {
    row("latency", "no deliveries");
  }
  if (c.beforeStamp > 0) row("", beforeStampText(c.beforeStamp));
  if (!facts.stalls.empty()) row("stalls", stallsText(facts));
  if (facts.longPoll) {
    row("long-poll", "each stream a client that polls again once answered; " + std::to_string(facts.betweenPolls) +
                         " events published while a client was between polls (not expected of it)");
  }
  if (const auto& churn = facts.churn) {
    row("churn", rateText(churn->perSecond) + " streams a second closed and opened again: " +
                     std::to_string(churn->changes) + " changes, " + std::to_string(churn->inFlight) +
                     " events in flight at a change (published while a stream was away; not expected)");
  }
  if (const auto& r = facts.reconnect) {
    // Without a value in backAfterSeconds some stream had not come back, and the row says so
    // instead of giving a time.
    row("reconnect", "every stream closed " + fixed(r->atSeconds, 1) + " s into the publishing: " +
                         (r->backAfterSeconds ? "all open again after " + fixed(*r->backAfterSeconds, 2) + " s"
                                              : std::string("not all open again")) +
                         ", " + std::to_string(r->inFlight) +
                         " events in flight at the change (published while a stream was away; not expected)");
  }
  for (const Death& death : facts.deaths) {
    // The last line is cut to 100 characters, so that a long log line does not swamp the summary.
    row("died", deathText(death) + ", last line \"" + death.lastLine.substr(0, 100) + "\"");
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
      // The same test as in clientsFinished, so only clients that did not finish properly are
      // named.
      if (p.role != "client" || (p.ended && p.status == 0 && p.lastOutLine == "done")) continue;
      clients += "; " + p.name + ": " + (p.ended ? endText(p.status, p.signal) : "still running") + ", last line \"" +
                 p.lastLine.substr(0, 100) + "\"";
    }
  }
  if (const auto& p = facts.probes; p && p->latency.count() > 0) {
    // A difference of two medians, not a median of differences, so it can be negative: 1500 us
    // against 1200 us gives "300 us", the reverse "-300 us". The sign is put on by hand because
    // formatMicros picks its units for positive values.
    std::int64_t added = l.percentileMicros(50) - p->latency.percentileMicros(50);
    row("probes", "intermediary p50/p99 (" + std::to_string(p->opened) + " probe streams, kernel stamps) " +
                      formatMicros(p->latency.percentileMicros(50)) + " / " +
                      formatMicros(p->latency.percentileMicros(99)) + "; clients' log lines added p50 " +
                      (added < 0 ? "-" + formatMicros(-added) : formatMicros(added)));
  } else if (p) {
    row("probes",
        std::to_string(p->opened) + " of " + std::to_string(p->streams) + " probe streams open, no deliveries");
  }
  // Left out when the rig's own engine held the streams, as there is no client process to
  // describe.
  if (processes > 0) row("clients", clients);
  if (facts.engine) row("engine", engineText(*facts.engine));
  std::string memory;
  for (const char* role : {"client", "engine", "gripd"}) {
    // A role without a figure is skipped, and the row disappears when none has one.
    if (auto kib = kibPerStream(facts, role)) {
      memory += (memory.empty() ? "" : ", ") + std::string(role) + " " + fixed(*kib, 1) + " KiB/stream";
    }
  }
  if (!memory.empty()) row("memory", memory + " (peak resident less before the streams opened)");
  if (auto kernel = kernelTcpLine(facts.kernelTcp)) row("kernel", *kernel);
  if (!facts.loadWarning.empty()) row("warning", facts.loadWarning);
  double children = childrenCpu(facts);
  const auto& cost = facts.intermediaryCost;
  // An intermediary's CPU is added only if it is marked external. With 2 s for the rig, 6 s for
  // the children and 2 s external, the total is 10 s and the rig's share 20%.
  double all = facts.rigCpuSeconds + children + (cost && cost->external ? cost->runCpuSeconds : 0);
  // A total of 0 would divide by zero, so the share is then given as 0.
  double share = all > 0 ? 100.0 * facts.rigCpuSeconds / all : 0;
  if (cost) {
    std::string text = cost->watched + ": ";
    // Each figure is optional and brings its own trailing comma, so the closing phrase fits
    // whichever are present.
    if (auto us = cpuPerDelivery(*cost)) text += fixed(*us, 1) + " us CPU per delivery, ";
    if (auto kib = kibPerHeldStream(*cost)) text += fixed(*kib, 1) + " KiB per held stream, ";
    text += "over the publishing phase";
    if (cost->external && all > 0)
      text += "; " + fixed(100.0 * cost->runCpuSeconds / all, 1) + "% of all CPU the run used";
    row("cost", text);
  }
  row("rig", fixed(facts.rigCpuSeconds, 2) + " s CPU, " + fixed(share, 1) + "% of all CPU the run used, " +
                 fixed(facts.seconds, 1) + " s in all");

  bool first = true;
  for (const ThresholdResult& t : checkThresholds(facts)) {
    // Thresholds that held are listed too, with the measured value, while the verdict names only
    // those that did not.
    row(first ? "thresholds" : "",
        std::string(t.held ? "\u2713 " : "\u2717 ") + t.threshold.text + "  (" + t.value + ")");
    first = false;
  }

  int shown = 0;
  // Copied into a vector because the accounting keeps the kinds in its own order and they are
  // wanted by count, most frequent first. Kinds with equal counts may come in either order.
  std::vector<std::pair<std::string, ErrorKind>> kinds(a.errors().begin(), a.errors().end());
  std::sort(kinds.begin(), kinds.end(), [](const auto& x, const auto& y) { return x.second.count > y.second.count; });
  for (const auto& [kind, entry] : kinds) {
    // The sixth kind triggers the closing row instead of its own: with 8 kinds, five are shown and
    // then "... and 3 more kinds".
    if (shown++ == 5) {
      row("", "... and " + std::to_string(kinds.size() - 5) + " more kinds (report.json)");
      break;
    }
    // shown was already raised above, so 1 marks the first kind, the one that gets the label.
    row(shown == 1 ? "errors" : "", std::to_string(entry.count) + "x " + kind);
    // An example that is the same as its kind would only repeat the row above.
    if (entry.example != kind) row("", "  e.g. " + entry.example.substr(0, 200));
  }
  // An interrupted run is never "OK", since judge counts the interruption as a reason; it is named
  // as such even if other checks failed too.
  std::string result = verdict.ok ? "OK" : facts.interrupted ? "INTERRUPTED" : "FAILED";
  if (!verdict.ok && !facts.interrupted) {
    result += ": ";
    // At most three reasons, in judge's order; an interrupted run gets none here.
    for (std::size_t i = 0; i < verdict.reasons.size() && i < 3; ++i) result += (i ? "; " : "") + verdict.reasons[i];
  }
  row("result", result + "   (report " + shownReport(facts) + ")");
  return out;
}

}  // namespace rig
