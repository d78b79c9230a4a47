#pragma once

// What report.json holds beyond the summary's figures: the run's series over
// time, the curve of all latencies, the settings, the build and the machine.

#include <boost/json/object.hpp>

#include "rig/measure/accounting.hpp"
#include "rig/measure/timeline.hpp"
#include "rig/settings/plan.hpp"

namespace rig {

boost::json::object runDetails(const Settings& settings, const Timeline& timeline, const Accounting& accounting);

// Latency at percentiles spaced evenly in "nines" (90, 99, 99.9, ...) up to
// the max, as {"percentile", "ms"} pairs.
boost::json::array latencyCurve(const Stats& latency);

// Adds each key of `details` that `report` lacks: report.json gains keys and
// keeps those it has.
void addDetails(boost::json::object& report, const boost::json::object& details);

}  // namespace rig
