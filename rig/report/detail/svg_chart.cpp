/*
 * Builds one SVG chart as a string. lineChart first scans the points to settle the ranges, then
 * fixes the mapping from values to pixels, and then appends frame, ticks, labels, lines and legend
 * in that order, so that the lines lie on top of the grid. Percentile charts have two x scales,
 * the percentile itself and its place in nines, and a value must be converted exactly once.
 * Titles, labels and series names go through escapeHtml on their way in.
 */
#include "rig/report/detail/svg_chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace rig {

namespace {

constexpr double width = 900, height = 250;
// Margins around the plot, which is left with 900 - 70 - 190 = 640 by 250 - 28 - 42 = 180 units.
// The wide right margin holds the legend.
constexpr double left = 70, right = 190, top = 28, bottom = 42;
constexpr const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                   "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};

std::string num(double value, int decimals = 1) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A tick label: no more decimals than the step needs.
std::string tickText(double value, double step) {
  // A step of 0.5 gives ceil(0.30) = 1 decimal and 0.02 gives ceil(1.70) = 2, enough to tell
  // neighbouring ticks apart.
  int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
  std::string text = num(value, std::min(decimals, 6));
  return text == "-0" ? "0" : text;
}

// A round step (1, 2 or 5 times a power of ten) giving about `count` ticks.
double niceStep(double span, int count) {
  // The span must be above zero for the logarithm. A span of 37 with count 5 gives raw 7.4 and
  // power 1; 1, 2 and 5 are too small, so the step is 10.
  double raw = span / count;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (raw <= m * power) return m * power;
  }
  return 10 * power;
}

// Percentile to its place in nines: 0 -> 0, 90 -> 1, 99 -> 2, 99.9 -> 3.
double nines(double percentile) { return -std::log10(std::max(1e-9, 1.0 - percentile / 100.0)); }

// From 2 up, the label gains a nine for each place after the point: 3 gives "99.9%" and 4 gives
// "99.99%".
std::string ninesText(int n) {
  if (n == 0) return "0%";
  if (n == 1) return "90%";
  return "99" + (n > 2 ? "." + std::string(static_cast<std::size_t>(n - 2), '9') : "") + "%";
}

// At most `bytes` of the text, cut between whole UTF-8 characters.
std::string shortened(const std::string& text, std::size_t bytes) {
  // After this check text[bytes] exists and is the first byte to go. While it is a UTF-8
  // continuation byte the cut moves back, to the start of that character. The dots come on top of
  // the limit.
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes) + "...";
}

}  // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped again. Calling it
// twice on the same text would escape them.
std::string escapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string lineChart(const Chart& chart, const std::vector<ChartSeries>& series) {
  auto toX = [&](double x) { return chart.percentileX ? nines(x) : x; };
  double xMin = chart.xMin, xMax = chart.xMax;
  double yMax = 0;
  bool data = false;
  // lowest() rather than min(), which for a double is the smallest positive value.
  double lowX = std::numeric_limits<double>::max(), highX = std::numeric_limits<double>::lowest();
  for (const ChartSeries& s : series) {
    for (std::size_t i = 0; i < s.x.size() && i < s.y.size(); ++i) {
      if (std::isnan(s.y[i]) || std::isnan(s.x[i])) continue;
      data = true;
      yMax = std::max(yMax, s.y[i]);
      lowX = std::min(lowX, toX(s.x[i]));
      highX = std::max(highX, toX(s.x[i]));
    }
  }
  // lowX and highX were already converted by toX in the scan; a range given by the caller is still
  // in its own unit and is converted in the other branch.
  if (xMin == xMax) {
    xMin = data ? lowX : 0;
    xMax = data ? highX : 1;
  } else {
    xMin = toX(xMin);
    xMax = toX(xMax);
  }
  // Rounds up to a whole nine so that the axis ends on a tick: a highest point of 99.95 lies at
  // about 3.3, and the axis runs to 4.
  if (chart.percentileX) xMax = std::max(1.0, std::ceil(xMax));
  // A single x value would leave a range of zero, by which px divides.
  if (xMax <= xMin) xMax = xMin + 1;
  // The y axis starts at 0 and ends on a whole step: a yMax of 37 gives step 10 and yTop 40. With
  // nothing above zero yTop is still one step, so py has a divisor.
  double yStep = niceStep(yMax > 0 ? yMax : 1, 5);
  double yTop = std::max(yStep, std::ceil(yMax / yStep) * yStep);

  double plotW = width - left - right, plotH = height - top - bottom;
  auto px = [&](double x) { return left + (toX(x) - xMin) / (xMax - xMin) * plotW; };
  // For ticks, whose positions are computed on the axis itself; px would convert them to nines a
  // second time.
  auto pxPlaced = [&](double placed) { return left + (placed - xMin) / (xMax - xMin) * plotW; };
  // SVG's y grows downwards, so 0 lies at the bottom of the plot.
  auto py = [&](double y) { return top + plotH - y / yTop * plotH; };

  std::string svg = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + num(width, 0) + " " +
                    num(height, 0) + "\" role=\"img\" aria-label=\"" + escapeHtml(chart.title) + "\">\n";
  svg += "<text class=\"title\" x=\"" + num(left) + "\" y=\"18\">" + escapeHtml(chart.title) + "</text>\n";
  // Grid and y ticks.
  for (double y = 0; y <= yTop + yStep / 2; y += yStep) {
    svg += "<line class=\"grid\" x1=\"" + num(left) + "\" x2=\"" + num(left + plotW) + "\" y1=\"" + num(py(y)) +
           "\" y2=\"" + num(py(y)) + "\"/><text class=\"tick\" x=\"" + num(left - 6) + "\" y=\"" + num(py(y) + 4) +
           "\" text-anchor=\"end\">" + tickText(y, yStep) + "</text>\n";
  }
  // x ticks.
  if (chart.percentileX) {
    for (int n = static_cast<int>(std::ceil(xMin)); n <= static_cast<int>(xMax); ++n) {
      double x = pxPlaced(n);
      svg += "<line class=\"grid\" x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" + num(top) + "\" y2=\"" +
             num(top + plotH) + "\"/><text class=\"tick\" x=\"" + num(x) + "\" y=\"" + num(top + plotH + 16) +
             "\" text-anchor=\"middle\">" + ninesText(n) + "</text>\n";
    }
  } else {
    double xStep = niceStep(xMax - xMin, 8);
    // Starts at the first multiple of the step inside the range. The slack of a thousandth of a
    // step keeps the last tick when the repeated additions overshoot xMax slightly.
    for (double t = std::ceil(xMin / xStep) * xStep; t <= xMax + xStep / 1000; t += xStep) {
      double x = pxPlaced(t);
      svg += "<line class=\"grid\" x1=\"" + num(x) + "\" x2=\"" + num(x) + "\" y1=\"" + num(top) + "\" y2=\"" +
             num(top + plotH) + "\"/><text class=\"tick\" x=\"" + num(x) + "\" y=\"" + num(top + plotH + 16) +
             "\" text-anchor=\"middle\">" + tickText(t, xStep) + "</text>\n";
    }
  }
  svg += "<rect class=\"frame\" x=\"" + num(left) + "\" y=\"" + num(top) + "\" width=\"" + num(plotW) + "\" height=\"" +
         num(plotH) + "\"/>\n";
  svg += "<text class=\"label\" x=\"" + num(left + plotW / 2) + "\" y=\"" + num(height - 6) +
         "\" text-anchor=\"middle\">" + escapeHtml(chart.xLabel) + "</text>\n";
  svg += "<text class=\"label\" transform=\"translate(14 " + num(top + plotH / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + escapeHtml(chart.yLabel) + "</text>\n";
  if (!data) {
    svg += "<text class=\"empty\" x=\"" + num(left + plotW / 2) + "\" y=\"" + num(top + plotH / 2) +
           "\" text-anchor=\"middle\">no data</text>\n";
  }

  // Each series as polylines broken at missing values; a lone point as a dot.
  std::size_t index = 0;
  for (const ChartSeries& s : series) {
    std::string colour = colours[index % std::size(colours)];
    std::vector<std::string> runs(1);
    std::size_t pointsInRun = 0;
    auto endRun = [&] {
      // Opens a new run only after one that has points, so several missing values in a row make a
      // single break.
      if (pointsInRun > 0) runs.emplace_back();
      pointsInRun = 0;
    };
    for (std::size_t i = 0; i < s.x.size() && i < s.y.size(); ++i) {
      if (std::isnan(s.y[i]) || std::isnan(s.x[i])) {
        endRun();
        continue;
      }
      runs.back() += (pointsInRun++ ? " " : "") + num(px(s.x[i])) + "," + num(py(s.y[i]));
    }
    for (const std::string& points : runs) {
      if (points.empty()) continue;
      // Points are written "x,y" and joined by spaces, so no space means a lone point, which a
      // polyline would not show.
      if (points.find(' ') == std::string::npos) {
        std::size_t comma = points.find(',');
        svg += "<circle class=\"line\" cx=\"" + points.substr(0, comma) + "\" cy=\"" + points.substr(comma + 1) +
               "\" r=\"2.5\" fill=\"" + colour + "\"/>\n";
      } else {
        svg += "<polyline class=\"line\" fill=\"none\" stroke=\"" + colour + "\" points=\"" + points + "\"/>\n";
      }
    }
    double ly = top + 6 + static_cast<double>(index) * 16;
    svg += "<line x1=\"" + num(width - right + 12) + "\" x2=\"" + num(width - right + 32) + "\" y1=\"" + num(ly) +
           "\" y2=\"" + num(ly) + "\" stroke=\"" + colour + "\" stroke-width=\"2\"/><text class=\"legend\" x=\"" +
           num(width - right + 38) + "\" y=\"" + num(ly + 4) + "\">" + escapeHtml(shortened(s.name, 26)) + "</text>\n";
    // Counts series without points too, so that each keeps its own legend row.
    ++index;
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace rig
