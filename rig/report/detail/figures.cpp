/*
 * Derives a run's figures from its process, delivery and timing facts. The functions keep nothing
 * between calls, so their order does not matter. A ratio with nothing to divide by comes back as
 * nullopt or, for the opening rate, as 0.
 */
#include "rig/report/detail/figures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace rig::detail {

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

double rounded(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// Nearest rank: of 10 values, percent 50 is rank ceil(5.0) = 5, index 4, and percent 99 is rank
// ceil(9.9) = 10, the last. The clamp gives percent 0 the first value, where rank 0 would index
// before the list.
std::int64_t percentileOf(const std::vector<std::int64_t>& sorted, double percent) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(static_cast<double>(sorted.size()) * percent / 100.0));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::optional<double> kibPerStream(const RunFacts& facts, const std::string& role) {
  std::int64_t kib = 0;
  std::int64_t streams = 0;
  for (const auto& p : facts.processes) {
    if (p.role != role) continue;
    // A process that shrank counts as 0, so it does not offset what another of the role gained.
    kib += std::max<std::int64_t>(0, p.peakKiB - p.baseKiB);
    streams += p.streams;
  }
  if (streams == 0 || kib == 0) return std::nullopt;
  return static_cast<double>(kib) / static_cast<double>(streams);
}

bool nativeLoad(const RunFacts& facts) {
  return std::any_of(facts.processes.begin(), facts.processes.end(),
                     [](const ProcessRow& p) { return p.role == "engine"; });
}

double childrenCpu(const RunFacts& facts) {
  double seconds = 0;
  for (const auto& p : facts.processes) seconds += p.cpuSeconds;
  return seconds;
}

std::optional<double> cpuPerDelivery(const IntermediaryCost& cost) {
  if (cost.phaseDeliveries == 0) return std::nullopt;
  return cost.phaseCpuSeconds * 1e6 / static_cast<double>(cost.phaseDeliveries);
}

std::optional<double> kibPerHeldStream(const IntermediaryCost& cost) {
  if (cost.streams <= 0 || cost.peakKiB == 0) return std::nullopt;
  return static_cast<double>(std::max<std::int64_t>(0, cost.peakKiB - cost.baseKiB)) /
         static_cast<double>(cost.streams);
}

double openingRate(const std::vector<std::int64_t>& opens) {
  if (opens.size() < 2 || opens.back() <= opens.front()) return 0;
  // n openings have n - 1 gaps between them: 11 openings over 2,000,000 us give 10 * 1e6 /
  // 2,000,000 = 5 per second.
  return static_cast<double>(opens.size() - 1) * 1e6 / static_cast<double>(opens.back() - opens.front());
}

}  // namespace rig::detail
