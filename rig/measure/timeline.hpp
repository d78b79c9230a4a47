#pragma once

// The run second by second: streams open, deliveries, errors by kind, and
// each started process's CPU share and resident memory, for the report's
// charts and the live metrics. One tick reads /proc/PID/stat once per
// process and nothing else from the kernel.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rig/measure/accounting.hpp"

namespace rig {

struct ProcessSeries {
  std::string name;
  std::string role;  // client, gripd, server, proxy, rig
  pid_t pid = 0;
  std::vector<double> cpuCores;     // cores busy over the second before; NaN when not running
  std::vector<double> residentKiB;  // NaN when not running
  double cpuSeconds = 0;            // the latest reading
  std::int64_t residentBytes = 0;
  bool gone = false;
};

class Timeline {
 public:
  explicit Timeline(Clock::time_point begun);

  // From the next tick on, `pid` is sampled as well.
  void addProcess(std::string name, std::string role, pid_t pid);
  // Takes one sample of everything.
  void tick(Clock::time_point now, const Accounting& accounting);
  // A last sample at the end of the run, unless one was just taken: a CPU
  // share over a few milliseconds says nothing.
  void finish(Clock::time_point now, const Accounting& accounting);
  // The errors counted once the clients' output was read to its end, in the
  // last sample: the series then add up to the figures.
  void settleErrors(const Accounting& accounting);

  Clock::time_point begun() const { return begun_; }
  // Per tick: its time since the run began, the streams open then, the
  // deliveries received so far, and of each error kind the count so far.
  const std::vector<double>& seconds() const { return seconds_; }
  const std::vector<std::int64_t>& streamsOpen() const { return streamsOpen_; }
  const std::vector<std::uint64_t>& deliveries() const { return deliveries_; }
  const std::map<std::string, std::vector<std::uint64_t>>& errors() const { return errors_; }
  const std::vector<ProcessSeries>& processes() const { return processes_; }

 private:
  Clock::time_point begun_;
  std::vector<double> seconds_;  // of each tick, since the run began
  std::vector<std::int64_t> streamsOpen_;
  std::vector<std::uint64_t> deliveries_;                     // received so far
  std::map<std::string, std::vector<std::uint64_t>> errors_;  // kind: count so far, per tick
  std::vector<ProcessSeries> processes_;
  Clock::time_point lastTick_;
};

}  // namespace rig
