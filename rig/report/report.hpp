#pragma once

// What a run shows: the summary a person reads, report.json, the data and
// script for latency.png, and the verdict that decides the exit status.

#include <cstdint>
#include <string>
#include <vector>

#include "rig/run/facts.hpp"

namespace rig {

struct Verdict {
  bool ok = false;
  std::vector<std::string> reasons;  // why not, when not
};

// From the figures, the processes and the failures alone (not the details).
Verdict judge(const RunFacts& facts);
std::string summary(const RunFacts& facts, const Verdict& verdict);
std::string reportJson(const RunFacts& facts, const Verdict& verdict);

// latency-events.dat, latency-all.dat and latency.gp in the report folder;
// `gnuplot latency.gp` run there draws latency.png.
bool writePlotFiles(const RunFacts& facts);

// "850 us", "4.2 ms", "180 ms", "9.8 s": the unit scaled to the value.
std::string formatMicros(std::int64_t micros);

}  // namespace rig
