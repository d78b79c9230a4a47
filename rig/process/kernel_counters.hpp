#pragma once

// The kernel's TCP counters that say a run's figures were shaped by the
// kernel rather than by the programs: memory pressure, drops,
// retransmissions, full accept queues. They count for the whole machine
// (its network namespace), so other traffic moves them too.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rig {

// "TcpExt.TCPTimeouts" -> 12: the counters the rig watches, by group and name.
using KernelCounters = std::map<std::string, std::int64_t>;

// The watched counters in the text of /proc/net/netstat or /proc/net/snmp
// (pairs of lines: "Group: names..." then "Group: values...").
KernelCounters parseKernelCounters(std::string_view text);

// The watched counters of both files; empty when neither can be read.
KernelCounters readKernelCounters(const std::string& netstat = "/proc/net/netstat",
                                  const std::string& snmp = "/proc/net/snmp");

struct KernelTcp {
  // Before the run, as its first event was published (empty when none
  // was), after it; empty when not read.
  KernelCounters before, published, after;

  // After less before, for the counters read both times.
  KernelCounters delta() const;
};

// The summary's line when a watched counter moved: what moved, and what it
// means for the figures; none when nothing moved or nothing was read.
std::optional<std::string> kernelTcpLine(const KernelTcp& tcp);

}  // namespace rig
