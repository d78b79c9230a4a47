#pragma once

// The progress line: where the run stands, as wide as the terminal allows.

#include <cstddef>
#include <optional>
#include <string>

namespace rig {

struct Progress {
  std::string phase;  // opening, publishing, draining, stopping, last scrape
  std::int64_t open = 0, requested = 0;
  std::int64_t published = 0, events = 0;
  std::uint64_t received = 0, expected = 0;
  double deliveriesPerSecond = 0;
  std::optional<std::int64_t> p99Micros;
  std::uint64_t errors = 0;
  std::size_t died = 0;
  std::optional<double> secondsLeft;                    // of a drain's wait or a last scrape's
  std::optional<std::pair<double, double>> runSeconds;  // of a run for a duration: so far, in all
};

// The figures most worth seeing first; those that do not fit in `width`
// columns are left out from the end, the phase and the deaths never.
std::string progressLine(const Progress& progress, std::size_t width);

}  // namespace rig
