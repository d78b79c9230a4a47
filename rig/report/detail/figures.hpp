#pragma once

// The figures the summary, report.json and the plot's data share, each
// rounded or formed one way for all three.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rig/run/facts.hpp"

namespace rig::detail {

// `value` with `decimals` digits after the point ("%.*f").
std::string fixed(double value, int decimals);
inline double ms(std::int64_t micros) { return static_cast<double>(micros) / 1000.0; }
double rounded(double value, int decimals);
// The value at `percent` of an ascending list; 0 for none.
std::int64_t percentileOf(const std::vector<std::int64_t>& sorted, double percent);
// What the streams added to the resident memory of a role's processes (peak
// less the size before they opened) over the streams they held.
std::optional<double> kibPerStream(const RunFacts& facts, const std::string& role);
// The streams were held by an engine, the rig's own or an agent's (a row of
// role "engine" either way), not by client processes.
bool nativeLoad(const RunFacts& facts);
// The CPU time of every process the run started.
double childrenCpu(const RunFacts& facts);
// The intermediary's CPU over the publishing phase per delivery in it, in
// microseconds, and what its resident memory grew by per stream it held.
std::optional<double> cpuPerDelivery(const IntermediaryCost& cost);
std::optional<double> kibPerHeldStream(const IntermediaryCost& cost);
// Streams opened per second from the first opening to the last, of the
// sorted opening times (microseconds); 0 with fewer than two.
double openingRate(const std::vector<std::int64_t>& opens);

}  // namespace rig::detail
