/*
 * Carries the engine's facts into the accounting, and works out the stream address and the thread
 * count a run can use. take() mixes two kinds of figure: tallies and losses replace what was
 * there, while deliveries, latencies, openings and errors add to it, so one engine's facts must be
 * collected in one place.
 */
#include "rig/engine/feed.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace rig::engine {

std::string streamUrl(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/stream";
}

std::size_t usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
  // hardware_concurrency() may return 0 when it cannot tell, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

void Feed::take(Engine& engine, Accounting& accounting) {
  Facts facts = engine.collect();
  bool endedEarly = false;
  for (std::size_t g = 0; g < facts.groups.size() && g < accounting.processes().size(); ++g) {
    const GroupTally& from = facts.groups[g];
    // Works on a copy and sets four fields, so the rest of the tally, such as its number of
    // streams, survives.
    ProcessTally tally = accounting.processes()[g];
    tally.opened = from.opened;
    tally.failed = from.failed;
    tally.ended = from.ended;
    tally.endedEarly = from.endedEarly;
    accounting.setTally(g, tally);
    endedEarly = endedEarly || from.endedEarly > 0;
  }
  const Delivered& d = facts.delivered;
  accounting.addDeliveries(Deliveries{d.received, d.duplicated, d.outOfOrder, d.unexpected, d.corrupted});
  for (std::size_t e = 0; e < facts.latency.size(); ++e) {
    const cluster::Histogram& h = facts.latency[e];
    // An event without new latencies is passed over, so the observer hears only of events that
    // gained some.
    if (h.count() == 0) continue;
    h.forEach([&](std::int64_t micros, std::uint64_t n) { accounting.addLatency(e, micros, n); });
    if (onLatency_) onLatency_(e, h);
  }
  facts.openTimes.forEach([&](std::int64_t micros, std::uint64_t n) { accounting.addOpenTime(micros, n); });
  for (const auto& [kind, sample] : facts.errors) accounting.addError(kind, sample.example, sample.count);
  // Only the engine sees each stream: it knows what those that ended early missed.
  accounting.lostElsewhere(endedEarly ? engine.lost() : 0);
  accounting.skippedElsewhere(engine.skipped());
  accounting.inFlightElsewhere(engine.inFlightAtChange());
  accounting.betweenPollsElsewhere(engine.betweenPolls());
  for (std::size_t g = 0; g < facts.groupReceived.size(); ++g) {
    accounting.addToTarget(g, facts.groupReceived[g], facts.groupLatency[g]);
  }
  timing_.kernelStamped += facts.kernelStamped;
  timing_.readTimed += facts.readTimed;
  timing_.backlog.add(facts.backlog);
}

}  // namespace rig::engine
