#include "rig/cluster/capacity.hpp"

#include <algorithm>
#include <cmath>

namespace rig {

namespace {

// bench/cluster-capacity.sh, 2027-01-03 (docs/cluster-capacity.md): memory
// cgroup peaks, rounded up. The bases were measured holding 1,000 streams, which the model counts
// again on top: room for the image's pages that a pod faults in itself.
constexpr double coordinatorBaseMiB = 11;     // the rig, server, proxy and one gripd: 10.4-10.8
constexpr double gripdEachMiB = 3.4;          // each further gripd: 3.16-3.31
constexpr double coordinatorStreamKiB = 3.7;  // each held stream: 3.60-3.64
constexpr double agentBaseMiB = 12;           // the agent and one client: 11.3-11.6
constexpr double clientEachMiB = 1.5;         // each further client: 1.30-1.42
constexpr double agentStreamKiB = 8.6;        // each held stream, the logs' pages with it: 8.49-8.55
// One publication's socket buffers, 2.95-5.36 KiB a stream for both ends:
// a memory cgroup v2 counts each end's half to its pod.
constexpr double publicationKiB = 2.7;
// The client's log: 123 bytes a stream and event, and its opening lines.
constexpr double logBytesPerStreamEvent = 130;
constexpr double logBytesPerStream = 400;
// What the limit adds to the model, the measured peaks being 0.72-0.92 of
// it: half again, and at least 64 MiB for a small run's page cache.
constexpr double limitShare = 1.5;
constexpr double limitMarginMiB = 64;
// A process's files beside its streams (plan.cpp's margin).
constexpr std::int64_t otherFiles = 1'000;

std::int64_t roundUp(double mib) { return static_cast<std::int64_t>(std::ceil(mib)); }

PodSize sized(double mib, double storageMiB, std::int64_t openFiles) {
  PodSize p;
  p.memoryRequestMiB = roundUp(mib);
  p.memoryLimitMiB = roundUp(std::max(mib * limitShare, mib + limitMarginMiB));
  p.storageMiB = roundUp(storageMiB);
  p.openFiles = openFiles;
  return p;
}

}  // namespace

Capacity capacityOf(const Settings& settings, const Plan& plan) {
  Capacity c;
  std::int64_t mostPerProcess = 0;
  for (std::int64_t n : plan.streamsOf) mostPerProcess = std::max(mostPerProcess, n);
  std::size_t first = 0;
  std::size_t mostProcesses = 0;
  for (std::size_t processes : plan.processesOf) {
    std::int64_t streams = 0;
    for (std::size_t i = first; i < first + processes; ++i) streams += plan.streamsOf[i];
    first += processes;
    if (streams > c.streamsPerAgent) {
      c.streamsPerAgent = streams;
      mostProcesses = processes;
    }
  }
  const double streams = static_cast<double>(settings.streams);
  const double perAgent = static_cast<double>(c.streamsPerAgent);
  const double events = static_cast<double>(settings.events);

  double coordinator = coordinatorBaseMiB;
  if (plan.embedded) {
    coordinator += gripdEachMiB * static_cast<double>(std::max<std::size_t>(plan.gripds.size(), 1) - 1);
    coordinator += streams * (coordinatorStreamKiB + publicationKiB) / 1024;
  }
  // The report folder: the programs' logs, the series and the report itself.
  double coordinatorStorage = 64 + static_cast<double>(plan.gripds.size()) * events * 100 / (1 << 20);
  c.coordinator = sized(coordinator, coordinatorStorage, mostPerProcess + otherFiles);

  double agent = agentBaseMiB + clientEachMiB * static_cast<double>(mostProcesses - 1) +
                 perAgent * (agentStreamKiB + publicationKiB) / 1024;
  double agentStorage = 64 + perAgent * (logBytesPerStream + events * logBytesPerStreamEvent) / (1 << 20);
  c.agent = sized(agent, agentStorage * limitShare, mostPerProcess + otherFiles);

  // The opening: a client process opens some thousands of streams a second
  // (1,000,000 over 100 agents took 82 s), one process after another.
  double opening = 60 + perAgent / 1000;
  double publishing = settings.durationS > 0 ? settings.durationS : events / settings.rate;
  // The drain (the rig's cap), the agents' stop and the rig's own.
  double ending = 300 + 45 + 30;
  c.runSeconds = roundUp(static_cast<double>(settings.agentWaitSeconds) + opening + publishing + ending +
                         static_cast<double>(settings.serveReportSeconds));
  return c;
}

}  // namespace rig
