#pragma once

// latency.png: latency-events.dat, latency-all.dat and latency.gp in the
// report folder, and gnuplot run there to draw them.

#include "platform/core/error.hpp"
#include "rig/run/facts.hpp"

namespace rig {

// The data and the script; an error naming the file that could not be written.
platform::Error writePlotFiles(const RunFacts& facts);

struct Plot {
  platform::Error notDrawn;   // why latency.png is not there, for the summary
  platform::Error unwritten;  // a file of the report folder that could not be written
};

// Draws latency.png with gnuplot.
Plot drawPlot(const RunFacts& facts);

}  // namespace rig
