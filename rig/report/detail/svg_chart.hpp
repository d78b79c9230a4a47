#pragma once

// Line charts as inline SVG, drawn by the rig itself so that report.html
// needs nothing but a browser: axes with round ticks, one polyline per
// series (a gap where a value is missing), and a legend.

#include <string>
#include <vector>

namespace rig {

struct ChartSeries {
  std::string name;
  std::vector<double> x;
  std::vector<double> y;  // NaN: no value there, the line breaks
};

struct Chart {
  std::string title;
  std::string xLabel;
  std::string yLabel;
  // The x range; min == max: from the data.
  double xMin = 0;
  double xMax = 0;
  // x is a percentile drawn in "nines": 90, 99, 99.9 evenly apart.
  bool percentileX = false;
};

std::string lineChart(const Chart& chart, const std::vector<ChartSeries>& series);

// Text safe inside HTML and SVG elements and attribute values.
std::string escapeHtml(const std::string& text);

}  // namespace rig
