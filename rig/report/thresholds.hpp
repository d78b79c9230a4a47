#pragma once

// The run's --threshold bounds checked: each shown held or not in the
// summary and the page, any not held failing the run; --junit FILE writes
// them as JUnit XML for CI.

#include <string>
#include <vector>

#include "rig/run/facts.hpp"

namespace rig {

struct ThresholdResult {
  Threshold threshold;
  bool held = false;
  std::string value;  // the run's figure as the summary writes it: "p99 12.3 ms"
};

std::vector<ThresholdResult> checkThresholds(const RunFacts& facts);

// One test case per threshold, and one for the verdict itself.
std::string junitXml(const std::vector<ThresholdResult>& results, bool ok, const std::vector<std::string>& reasons,
                     double seconds);

}  // namespace rig
