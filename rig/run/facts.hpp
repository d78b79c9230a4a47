#pragma once

// What a run gathered, for the verdict, the summary and report.json: the
// figures at the end, every process the run started, and its faults.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "rig/cluster/histogram.hpp"
#include "rig/engine/engine.hpp"
#include "rig/measure/accounting.hpp"
#include "rig/measure/stalls.hpp"
#include "rig/process/kernel_counters.hpp"
#include "rig/run/proxy_caller.hpp"
#include "rig/settings/channels.hpp"
#include "rig/settings/threshold.hpp"

namespace rig {

struct ProcessRow {
  std::string name;
  int pid = 0;
  std::string role;  // client, gripd, server, proxy
  std::int64_t streams = 0;
  bool ended = false;
  int status = -1;
  int signal = 0;           // the signal that ended it; 0 when it exited
  std::string lastLine;     // of standard error, or output when that is empty
  std::string lastOutLine;  // of standard output ("done" for a client that finished)
  std::int64_t peakKiB = 0;
  std::int64_t baseKiB = 0;  // resident before its streams opened; 0 when not known
  double cpuSeconds = 0;
};

// What the intermediary itself spent: of the processes the run was told to
// watch, or of the embedded gripd processes.
struct IntermediaryCost {
  std::string watched;  // "gripd", "pids 12,34" or "cgroup PATH"
  bool external = false;
  double phaseCpuSeconds = 0;  // from the first publication to the end of the drain
  std::uint64_t phaseDeliveries = 0;
  std::int64_t baseKiB = 0;  // resident before the streams opened
  std::int64_t peakKiB = 0;  // the most resident while publishing
  std::int64_t streams = 0;  // held while publishing
  double runCpuSeconds = 0;  // over the whole run
};

// How the rig's own engine held the streams, when it did (--load native).
struct EngineFigures {
  std::size_t threads = 0;
  std::uint64_t kernelStamped = 0;    // deliveries timed by the kernel's receive stamp
  std::uint64_t readTimed = 0;        // ... by the engine's read, the kernel having given none
  std::int64_t backlogP99Micros = 0;  // from the kernel's stamp to the engine's read
  std::int64_t backlogMaxMicros = 0;
};

// Streams closed and opened again while publishing (--churn).
struct Churn {
  double perSecond = 0;
  std::uint64_t changes = 0;   // streams that closed and opened again
  std::uint64_t inFlight = 0;  // events published to streams while they changed, not received
};

// A reconnect storm (--reconnect-at).
struct Reconnect {
  double atSeconds = 0;                    // into the publishing
  std::optional<double> backAfterSeconds;  // until every stream was open again; none when some never were
  std::uint64_t inFlight = 0;              // events published to streams while they changed, not received
};

// The probes: streams the rig's engine held beside the client processes,
// timed by the kernel's receive stamps, so that the intermediary's share of
// the clients' latency shows.
struct ProbeFigures {
  std::int64_t streams = 0;
  std::int64_t opened = 0;
  std::uint64_t received = 0;
  std::uint64_t kernelStamped = 0;
  cluster::Histogram latency;  // microseconds, every event

  // What the probes' engine collected since it was last asked.
  void take(const engine::Facts& facts) {
    opened = 0;
    for (const engine::GroupTally& g : facts.groups) opened += g.opened;
    received += facts.delivered.received;
    kernelStamped += facts.kernelStamped;
    for (const cluster::Histogram& h : facts.latency) latency.add(h);
  }
};
// A process that ended while the run still needed it.
struct Death {
  std::string name;
  std::string role;
  int pid = 0;
  double seconds = 0;        // into the run, when the rig saw it
  int status = -1;           // exit status, or 128 + the signal
  int signal = 0;            // 0 when it exited
  std::int64_t streams = 0;  // open streams it held (a gripd: its clients' streams through it), which ended then
  std::string lastLine;
};

// "killed by SIGKILL", "exit status 3".
inline std::string endText(int status, int signal) {
  if (signal == 0) return "exit status " + std::to_string(status);
  const char* name = sigabbrev_np(signal);
  return "killed by " + (name ? "SIG" + std::string(name) : "signal " + std::to_string(signal));
}

struct RunFacts {
  std::string intermediary;
  std::string reportDir;
  std::string reportShownAs;  // where the summary says the report is; empty: reportDir
  bool interrupted = false;
  std::int64_t eventsRequested = 0;
  double rate = 0;
  std::int64_t size = 0;
  ChannelSpread channels;  // count 0: the one channel "test"
  std::optional<Reconnect> reconnect;
  std::optional<Churn> churn;
  bool longPoll = false;                   // --transport longpoll
  std::uint64_t betweenPolls = 0;          // events clients missed while between two polls
  double openRate = 0;                     // asked: streams per second, 0 when not paced
  std::vector<std::string> targets;        // the intermediaries, when several: the accounting's targetFigures in order
  double seconds = 0;                      // the whole run
  Counts counts;                           // the accounting's figures at the end
  std::optional<RelayCounts> relay;        // none when the proxy was not run
  const Accounting* accounting = nullptr;  // latencies, open times, errors: the summary's and report's details
  std::vector<ProcessRow> processes;
  std::vector<std::string> failures;  // faults of the run itself, each a sentence
  std::vector<Death> deaths;
  std::vector<std::string> unwritten;  // files of the report folder that could not be written, and why
  std::optional<double> maxP99Ms;
  std::vector<Threshold> thresholds;
  double rigCpuSeconds = 0;
  KernelTcp kernelTcp;     // the kernel's TCP counters before and after the run
  std::string drainLimit;  // the drain's limit that passed ("nothing arrived for 10 s"); empty when none did
  std::optional<IntermediaryCost> intermediaryCost;
  std::vector<Stall> stalls;            // while publishing and draining
  Clock::time_point publishingBegan;    // the first publication; the epoch when there was none
  std::optional<EngineFigures> engine;  // none when client processes held the streams
  std::optional<ProbeFigures> probes;   // none without probes
  // Why the latencies may include the load generator's own queueing; empty when nothing says so.
  std::string loadWarning;
};

}  // namespace rig
