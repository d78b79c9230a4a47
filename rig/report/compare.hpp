#pragma once

// `rig compare OLD... -- NEW...` (or `rig compare OLD NEW`): runs' figures
// side by side, each side one run or several repeats of the same settings,
// judged for a person and for CI (exit status 0 no regression, 1 a
// regression, 2 bad input). How a change is judged: docs/compare.md.

#include <boost/json/object.hpp>

#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"

namespace rig {

struct ComparedFigure {
  std::string name;
  std::string unit;
  double before = 0;  // the median of the side's runs; NaN when they lack it
  double after = 0;
  double beforeSpread = 0;  // the side's largest value less its smallest: 0 for one run
  double afterSpread = 0;
  std::string verdict;  // worse, better, same, or n/a
};

// One side's runs as a person tells them apart.
struct RunLine {
  std::string path;
  std::string date;  // when it began; empty in reports from before the date was kept
  std::string result;
  std::string settings;  // streams, events, rate, size, intermediary
};

struct Comparison {
  std::vector<ComparedFigure> figures;
  std::vector<std::string> warnings;  // the runs differ in size or settings, or an old one failed
  std::vector<std::string> failures;  // new runs that failed: a regression whatever the figures
  std::vector<RunLine> before, after;
  bool regression = false;
};

// A report folder or its report.json, read and checked for the keys compared.
std::pair<boost::json::object, platform::Error> loadReport(const std::string& path);

// A figure is worse when the new median exceeds the old one by more than
// `maxSlowerPercent` of it, by more than its noise floor (1 ms, 0.5 KiB per
// stream, 0.5 us of CPU per delivery), and by more than the widest spread of
// either side's repeats; a count of faults (lost, not arrived, corrupted,
// events skipped) is worse whenever it grows. A new run that failed is a
// regression.
Comparison compareReports(const std::vector<boost::json::object>& before, const std::vector<boost::json::object>& after,
                          double maxSlowerPercent);

std::string comparisonTable(const Comparison& comparison);
std::string comparisonHtml(const Comparison& comparison, double maxSlowerPercent);

// The whole command, from the arguments after "compare"; returns the exit status.
int compareCommand(const std::vector<std::string>& args);

}  // namespace rig
