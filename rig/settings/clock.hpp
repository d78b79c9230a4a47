#pragma once

// The one clock of the rig: every stamp (a line read, an event published, a
// sample taken) is on it, so that any two subtract.

#include <chrono>

namespace rig {

using Clock = std::chrono::steady_clock;

}  // namespace rig
