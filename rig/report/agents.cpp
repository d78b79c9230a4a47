/*
 * Turns the coordinator's state for its agents into two views of the same run: text for a terminal
 * and a JSON array for the report. Both pass an agent through figuresOf, which adds up its
 * processes and divides its missing deliveries into categories, so the two views agree on the
 * counts. The text view gathers the agents' own lines, the kernel lines and the clock warnings
 * separately and joins them at the end, which keeps each kind together. Nothing here changes the
 * coordinator.
 */
#include "rig/report/agents.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "rig/process/kernel_counters.hpp"
#include "rig/report/report.hpp"
#include "rig/report/report_json.hpp"

namespace rig {

namespace json = boost::json;
using namespace cluster;

namespace {

// A bound above this share of the p50 it corrects moves the figure visibly.
constexpr double boundShareOfP50 = 0.2;

// One agent's derived counts. skipped, lost and notArrived do not overlap: together they make up
// the shortfall against expected, while lostDied is a part of lost and must not be added to them.
struct Figures {
  std::int64_t opened = 0;
  std::uint64_t expected = 0;
  // The summary's categories: missing before a later event, what streams
  // that ended early missed (of which those of a dead process), and the
  // rest of what did not come, intact or corrupted.
  std::uint64_t skipped = 0;
  std::uint64_t lost = 0;
  std::uint64_t lostDied = 0;
  std::uint64_t notArrived = 0;
  Histogram latency;
  // The processes' separate peaks added together. They need not have come at the same moment, so
  // the sum can exceed what the agent held at once.
  std::int64_t peakKiB = 0;
};

Figures figuresOf(const Coordinator& c, const AgentState& a) {
  Figures f;
  for (const ProcessFigures& p : a.last.processes) {
    f.opened += p.tally.opened;
    f.peakKiB += p.peakKiB;
  }
  f.latency = a.latency;
  f.expected = c.expectedOf(a);
  const Deliveries& d = a.last.deliveries;
  std::uint64_t came = d.received + d.corrupted;
  // A corrupted delivery did come, so it is not missing. The counts are unsigned: without the
  // comparison, more arrivals than expected would wrap round to a huge number instead of giving 0.
  std::uint64_t missing = f.expected > came ? f.expected - came : 0;
  // Each category takes at most what the ones before it left, so the parts add up to missing
  // whatever the agent reported. With 100 expected, 90 received and 2 corrupted, 8 are missing; a
  // reported 3 skipped and 4 lost leave 1 not arrived. For an agent that is gone nothing counts as
  // skipped, and its shortfall goes to the other two.
  f.skipped = a.gone ? 0 : std::min(a.last.skipped, missing);
  f.lost = std::min(a.last.lost, missing - f.skipped);
  f.lostDied = std::min(a.last.lostDied, f.lost);
  f.notArrived = missing - f.skipped - f.lost;
  return f;
}

// Milliseconds rounded to 0.1 ms, as the report gives latencies.
double ms(std::int64_t micros) { return std::round(static_cast<double>(micros) / 100.0) / 10.0; }

// Milliseconds to the microsecond: a bound on loopback is a few of them.
double clockMs(std::int64_t nanos) { return std::round(static_cast<double>(nanos) / 1000.0) / 1000.0; }

// Nanoseconds as signed milliseconds: 1234567 becomes "+1.235". The sign is there for positive
// values too, so callers that print a bound after "+-" drop the first character.
std::string millis(std::int64_t nanos) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.3f", static_cast<double>(nanos) / 1e6);
  return text;
}

}  // namespace

std::string agentsTable(const Coordinator& coordinator, std::int64_t p50Micros) {
  std::string out =
      "agents      name, address: streams opened of assigned, deliveries of expected, skipped, lost (of them\n"
      "            with a process that died), not arrived, corrupted, clock offset +- bound (coordinator less\n"
      "            agent), latency p50/p99, peak memory, TCP segments resent and retransmission timeouts on its\n"
      "            host when any\n";
  std::string warnings;
  std::string kernels;  // each agent host's own kernel line, as the coordinator's host has its own
  for (const AgentState& a : coordinator.agents()) {
    // An agent without a name has no report to show, so its index is all that identifies it.
    // Skipping it here also keeps it out of the kernel lines and warnings.
    if (a.name.empty()) {
      out += "            (index " + std::to_string(a.index) + ": never joined)\n";
      continue;
    }
    Figures f = figuresOf(coordinator, a);
    std::string line = "            " + a.name + ", " + (a.address.empty() ? "?" : a.address) + ": " +
                       std::to_string(f.opened) + " of " + std::to_string(a.streams) + ", " +
                       std::to_string(a.last.deliveries.received) + " of " + std::to_string(f.expected) + ", " +
                       std::to_string(f.skipped) + " skipped, " + std::to_string(f.lost) + " lost (" +
                       std::to_string(f.lostDied) + " process died), " + std::to_string(f.notArrived) +
                       " not arrived, " + std::to_string(a.last.deliveries.corrupted) + " corrupted, ";
    line += a.last.clockKnown ? millis(a.last.offsetNs) + " ms +- " + millis(a.last.boundNs).substr(1) + " ms, "
                              : "clock unknown, ";
    // Percentiles are asked for only when the histogram holds something; an agent without
    // deliveries says so in words.
    line += f.latency.count()
                ? formatMicros(f.latency.percentileMicros(50)) + "/" + formatMicros(f.latency.percentileMicros(99))
                : "no deliveries";
    // The divisor is the streams assigned, not those opened, and must not be 0.
    if (f.peakKiB > 0 && a.streams > 0) {
      char kib[32];
      std::snprintf(kib, sizeof kib, ", %.1f KiB/stream",
                    static_cast<double>(f.peakKiB) / static_cast<double>(a.streams));
      line += kib;
    }
    KernelCounters moved = a.last.kernel.delta();
    std::int64_t resent = moved["Tcp.RetransSegs"];
    std::int64_t timeouts = moved["TcpExt.TCPTimeouts"];
    if (resent > 0 || timeouts > 0) {
      line += ", " + std::to_string(resent) + " resent, " + std::to_string(timeouts) + " RTOs";
    }
    if (a.gone) line += "  (stopped reporting)";
    out += line + "\n";
    if (auto kernel = kernelTcpLine(a.last.kernel)) kernels += "kernel      " + a.name + ": " + *kernel + "\n";
    // The bound is in nanoseconds and the p50 in microseconds, hence the division. With a p50 of
    // 1000 us, a bound above 200 us brings the warning. A p50 of 0 gives nothing to compare with,
    // so it brings none.
    if (a.last.clockKnown && p50Micros > 0 &&
        static_cast<double>(a.last.boundNs) / 1000.0 > boundShareOfP50 * static_cast<double>(p50Micros)) {
      warnings += "warning     " + a.name + "'s clock bound +-" + millis(a.last.boundNs).substr(1) +
                  " ms is not small beside the latency p50 " + formatMicros(p50Micros) + " it corrects\n";
    }
  }
  return out + kernels + warnings;
}

// Lists the agents in the coordinator's order, with no special case for one that never joined.
json::array agentsJson(const Coordinator& coordinator) {
  json::array agents;
  for (const AgentState& a : coordinator.agents()) {
    Figures f = figuresOf(coordinator, a);
    const Deliveries& d = a.last.deliveries;
    json::object clock;
    // An unknown clock is null, not 0, so that a reader can tell it from an offset measured as
    // zero.
    clock["offset_ms"] = a.last.clockKnown ? json::value(clockMs(a.last.offsetNs)) : json::value(nullptr);
    clock["error_ms"] = a.last.clockKnown ? json::value(clockMs(a.last.boundNs)) : json::value(nullptr);
    agents.push_back(json::object{{"name", a.name},
                                  {"index", a.index},
                                  {"address", a.address},
                                  {"streams", a.streams},
                                  {"streams_opened", f.opened},
                                  {"first_stream", a.firstStream},
                                  {"deliveries", json::object{{"expected", f.expected},
                                                              {"received", d.received},
                                                              {"skipped", f.skipped},
                                                              {"lost", f.lost},
                                                              {"lost_process_died", f.lostDied},
                                                              {"not_arrived", f.notArrived},
                                                              {"corrupted", d.corrupted},
                                                              {"duplicated", d.duplicated},
                                                              {"out_of_order", d.outOfOrder}}},
                                  {"clock", std::move(clock)},
                                  {"latency_ms", json::object{{"p50", ms(f.latency.percentileMicros(50))},
                                                              {"p99", ms(f.latency.percentileMicros(99))},
                                                              {"max", ms(f.latency.maxMicros())}}},
                                  {"peak_kib", f.peakKiB},
                                  {"reports", a.last.number},
                                  {"kernel_tcp", kernelTcpJson(a.last.kernel)},
                                  {"stopped_reporting", a.gone}});
  }
  return agents;
}

}  // namespace rig
