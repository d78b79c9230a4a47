#pragma once

// The intermediary's own processes on this host, which the rig did not
// start but measures beside its own: named by their pids, or by the cgroup
// (v2) that holds them all, as a service manager or a container runtime
// keeps one.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "rig/process/sampler.hpp"

namespace rig {

struct Watched {
  std::vector<pid_t> pids;
  std::string cgroup;  // a cgroup's folder, such as /sys/fs/cgroup/system.slice/x.service
  bool any() const { return !pids.empty() || !cgroup.empty(); }
  // "pids 12,34" or "cgroup PATH".
  std::string name() const;
};

// CPU time and resident memory of them all: of the pids summed (those gone
// count no more), or the cgroup's cpu.stat usage_usec and memory.current.
// Nothing when none can be read.
std::optional<ProcessUsage> readWatched(const Watched& watched);

// "PID,PID,..." of processes that exist now.
std::pair<std::vector<pid_t>, platform::Error> parsePids(const std::string& text);

// A cgroup folder whose CPU and memory can be read.
platform::Error checkCgroup(const std::string& path);

// The same readings from the files' text.
std::optional<double> parseCgroupCpuSeconds(std::string_view cpuStat);

}  // namespace rig
