#pragma once

// --threshold EXPR: a bound on one figure of the run, such as "p99<500ms",
// "lost==0", "open_max<10s" or "memory_client<3KiB" (rig/report/thresholds
// checks it against the run).

#include <string>
#include <utility>

#include "platform/core/error.hpp"

namespace rig {

struct Threshold {
  std::string text;  // as given
  std::string figure;
  std::string op;    // <, <=, >, >=, ==, !=
  double limit = 0;  // in the figure's own unit: microseconds, KiB per stream, or a count
};

std::pair<Threshold, platform::Error> parseThreshold(const std::string& text);

// The figures a threshold may name, with their units, for the usage and errors.
const char* thresholdFigures();

// "latency p99" for "p99": the figure as the summary names it.
std::string thresholdFigureName(const std::string& figure);

}  // namespace rig
