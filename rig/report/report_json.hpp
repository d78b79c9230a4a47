#pragma once

// report.json, assembled here alone: the run's figures and verdict, then
// what it holds beyond the summary (the series over time, the curve of all
// latencies, the settings, the build and the machine), then the agents of a
// run spread over many hosts.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "platform/core/error.hpp"
#include "rig/measure/accounting.hpp"
#include "rig/measure/timeline.hpp"
#include "rig/process/kernel_counters.hpp"
#include "rig/report/report.hpp"
#include "rig/settings/plan.hpp"

namespace rig {

// The figures and the verdict as JSON text, numbers as plain decimals.
std::string reportJson(const RunFacts& facts, const Verdict& verdict);

// report.json's "series": the run second by second, with each event's
// latency placed on the same time axis by when it was sent.
boost::json::object seriesJson(const Timeline& timeline, const Accounting& accounting);

// report.json's "settings": every option that shapes the run, as the run
// read it (a key's presence, never the key itself).
boost::json::object settingsJson(const Settings& settings);

// The series, settings, build and machine: the keys beyond the figures.
boost::json::object runDetails(const Settings& settings, const Timeline& timeline, const Accounting& accounting);

// report.json's kernel_tcp: {before, published, after, delta}, each by counter
// name (published null when no event was).
boost::json::object kernelTcpJson(const KernelTcp& tcp);

// The whole of report.json: the figures, each key of `details` they lack
// (report.json gains keys and keeps those it has), and "agents" when given.
boost::json::object assembleReport(const RunFacts& facts, const Verdict& verdict, const boost::json::object& details,
                                   std::optional<boost::json::array> agents);

// summary.txt, report.json and report.html in the report folder `dir`; an
// error naming the first that could not be written, and why.
platform::Error writeReportFiles(const std::string& dir, const std::string& summary, const boost::json::object& report);

// JSON as Boost.JSON writes it, but numbers as plain decimals ("1.66", never "1.66E0").
std::string plainJson(const boost::json::value& value);

}  // namespace rig
