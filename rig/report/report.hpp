#pragma once

// What a run shows a person: the summary, and the verdict that decides the
// exit status (report.json is report_json.hpp's, latency.png plot.hpp's).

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

// "client-2 died 12.3 s into the run (killed by SIGKILL) with 100 open streams"
std::string deathText(const Death& death);

// "850 us", "4.2 ms", "180 ms", "9.8 s": the unit scaled to the value.
std::string formatMicros(std::int64_t micros);

}  // namespace rig
