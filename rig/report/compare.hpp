#pragma once

// `rig compare OLD NEW`: two runs' figures side by side, each judged against
// a threshold, for a person and for CI (exit status 0 no regression, 1 a
// regression, 2 bad input).

#include <boost/json/object.hpp>

#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"

namespace rig {

struct ComparedFigure {
  std::string name;
  std::string unit;
  double before = 0;  // NaN when a run lacks it
  double after = 0;
  std::string verdict;  // worse, better, same, or n/a
};

struct Comparison {
  std::vector<ComparedFigure> figures;
  std::vector<std::string> warnings;  // the runs differ in size or settings
  bool regression = false;
};

// A report folder or its report.json, read and checked for the keys compared.
std::pair<boost::json::object, platform::Error> loadReport(const std::string& path);

// A figure is worse when it grew by more than `maxSlowerPercent` and by more
// than its noise floor (1 ms, 0.5 KiB per stream, 0.5 us of CPU per
// delivery); deliveries lost are worse whenever they grow.
Comparison compareReports(const boost::json::object& before, const boost::json::object& after, double maxSlowerPercent);

std::string comparisonTable(const Comparison& comparison);
std::string comparisonHtml(const Comparison& comparison, const std::string& before, const std::string& after,
                           double maxSlowerPercent);

// The whole command, from the arguments after "compare"; returns the exit status.
int compareCommand(const std::vector<std::string>& args);

}  // namespace rig
