#pragma once

// latency.png: latency-events.dat, latency-all.dat and latency.gp in the
// report folder, and gnuplot run there to draw them.

#include "platform/core/error.hpp"
#include "rig/run/facts.hpp"

namespace rig {

// The data and the script; false when there is nothing to draw or a file
// could not be written.
bool writePlotFiles(const RunFacts& facts);

// Draws latency.png with gnuplot; an error saying why not when it could not.
platform::Error drawPlot(const RunFacts& facts);

}  // namespace rig
