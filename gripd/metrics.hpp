#pragma once

// gripd's figures in the Prometheus text format, for GET /metrics on
// -metrics-port.

#include <string>

#include "gripd/fanout/hub.hpp"

namespace gripd {

std::string metricsText(const Hub& hub);

}  // namespace gripd
