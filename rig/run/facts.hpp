#pragma once

// What a run gathered, for the verdict, the summary and report.json: the
// figures at the end, every process the run started, and its faults.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "rig/measure/accounting.hpp"
#include "rig/process/kernel_counters.hpp"
#include "rig/run/proxy_caller.hpp"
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
  bool interrupted = false;
  std::int64_t eventsRequested = 0;
  double rate = 0;
  std::int64_t size = 0;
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
};

}  // namespace rig
