/*
 * Builds the line in two steps: a head that is kept whatever the width, then optional figures in
 * order of worth, appended while they fit.
 */
#include "rig/run/progress.hpp"

#include <cstdio>
#include <vector>

#include "rig/report/report.hpp"

namespace rig {

namespace {

std::string whole(double value) {
  char text[32];
  // Rounds to the nearest whole number: 4.7 seconds left show as 5.
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace

std::string progressLine(const Progress& p, std::size_t width) {
  std::string head = p.phase;
  if (p.secondsLeft) head += " (" + whole(*p.secondsLeft) + " s left)";
  if (p.died > 0) head += ", " + std::to_string(p.died) + (p.died == 1 ? " process died" : " processes died");
  std::vector<std::string> parts{
      "streams " + std::to_string(p.open) + "/" + std::to_string(p.requested),
      "events " + std::to_string(p.published) + "/" + std::to_string(p.events),
  };
  if (p.expected > 0) {
    parts.push_back("deliveries " + std::to_string(p.received) + "/" + std::to_string(p.expected) + " (" +
                    whole(p.deliveriesPerSecond) + "/s)");
  }
  if (p.errors > 0) parts.push_back(std::to_string(p.errors) + " errors");
  if (p.p99Micros) parts.push_back("p99 " + formatMicros(*p.p99Micros));
  if (p.runSeconds) parts.push_back(whole(p.runSeconds->first) + " of " + whole(p.runSeconds->second) + " s");
  std::string line = head;
  for (const std::string& part : parts) {
    // The 2 is the ", " before the part. At width 20, "opening" (7) and "streams 5/10" (12) need
    // 21, so the head stands alone; stopping here also drops later, shorter parts.
    if (line.size() + 2 + part.size() > width) break;
    line += (line.empty() ? "" : ", ") + part;
  }
  return line;
}

}  // namespace rig
