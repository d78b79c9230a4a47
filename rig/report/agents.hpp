#pragma once

// The agents in what a run shows: a table under the summary, and
// report.json's "agents" list, each from the agent's last report.

#include <boost/json/array.hpp>

#include <cstdint>
#include <string>

#include "rig/cluster/coordinator.hpp"

namespace rig {

// One line per agent, and a warning for every clock bound that is not small
// beside `p50Micros`, the run's latency p50 that the offsets correct.
std::string agentsTable(const cluster::Coordinator& coordinator, std::int64_t p50Micros);

// [{name, index, address, streams (assigned), streams_opened, first_stream,
//   deliveries: {...}, clock: {offset_ms, error_ms}, latency_ms: {p50, p99, max},
//   peak_kib, reports, stopped_reporting}]
boost::json::array agentsJson(const cluster::Coordinator& coordinator);

}  // namespace rig
