#pragma once

// What the kernel says about a process and the machine: CPU time and
// resident memory from /proc/PID/stat (one read each), and the machine's
// cores, memory, kernel and open-file limit for the report.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace rig {

struct ProcessUsage {
  double cpuSeconds = 0;  // user and system, since the process started
  std::int64_t residentBytes = 0;
};

// Nothing once the process has gone (or is a zombie, whose memory is gone).
std::optional<ProcessUsage> readUsage(pid_t pid);

// The same fields taken from the text of a /proc/PID/stat file.
std::optional<ProcessUsage> parseStat(std::string_view stat, long ticksPerSecond, long pageBytes);

// The peak resident memory of the program the process runs, in KiB (VmHWM in
// /proc/PID/status); nothing once it has gone. Unlike the peak that wait4
// reports, it leaves out the pages of the parent it was forked from.
std::optional<std::int64_t> readPeakKiB(pid_t pid);

// The same from the text of a /proc/PID/status file.
std::optional<std::int64_t> parsePeakKiB(std::string_view status);

struct Machine {
  std::string host;
  std::string kernel;  // release and version, as uname gives them
  long cores = 0;
  std::int64_t memoryBytes = 0;
  std::int64_t openFileLimit = 0;  // soft limit, as the rig raised it
};

Machine describeMachine();

}  // namespace rig
