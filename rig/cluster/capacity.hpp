#pragma once

// What a run spread over agents asks of the machines that host it: the
// memory of the coordinator's pod or container (the rig, server, proxy and
// the embedded gripd processes) and of each agent's (the agent and its
// client processes), their disk for logs, their open files, and how long the
// run may take. The memory is a model measured by bench/cluster-capacity.sh
// in memory cgroups, as a pod's limit counts it; docs/cluster-capacity.md
// gives each figure and the run it came from.

#include <cstdint>

#include "rig/settings/plan.hpp"

namespace rig {

struct PodSize {
  std::int64_t memoryRequestMiB = 0;  // what the model says it peaks at
  std::int64_t memoryLimitMiB = 0;    // with room for what the model leaves out
  std::int64_t storageMiB = 0;        // logs and the report (ephemeral storage)
  std::int64_t openFiles = 0;         // the open-file limit its processes need
};

struct Capacity {
  PodSize coordinator;
  PodSize agent;  // the largest share of any agent
  std::int64_t streamsPerAgent = 0;
  // From the start of the coordinator to its end, at most: the wait for the
  // agents, the streams' opening, the publishing, the drain and the stops.
  std::int64_t runSeconds = 0;
};

// The model's figures for the run `settings` lays out as `plan`.
Capacity capacityOf(const Settings& settings, const Plan& plan);

}  // namespace rig
