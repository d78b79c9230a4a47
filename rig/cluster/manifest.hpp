#pragma once

// `rig manifest ENGINE`: what an existing engine needs to run the rig on
// many hosts, printed for the user to apply. Kubernetes gets YAML (the
// coordinator as a Job behind a headless Service, the agents as an Indexed
// Job); a Docker swarm gets a shell script of docker commands (the
// coordinator in a container on the manager, the agents as a replicated
// job). Every option the manifest does not know is the coordinator's, passed
// on as given and checked as the coordinator checks it; the memory, disk,
// open files and time asked come from rig/capacity.hpp's model.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "rig/cluster/capacity.hpp"
#include "rig/settings/plan.hpp"

namespace rig {

struct ManifestRequest {
  std::string engine;  // kubernetes or swarm
  std::int64_t agents = 0;
  std::string image;
  std::string pullPolicy = "IfNotPresent";
  std::vector<std::string> rigOptions;  // the coordinator's, as given
  bool listenGiven = false;
  bool reportGiven = false;
  bool serveReportGiven = false;
  Settings settings;  // as the coordinator will read them
  Plan plan;          // as it will lay the run out, with a container's usual open-file limit
  Capacity capacity;
  std::vector<std::string> warnings;  // for standard error; the manifest is printed all the same
  // The Kubernetes run token's Secret holds: new with each manifest printed,
  // so that no two runs share one and none is built in.
  std::string token;
};

// The open-file limit a container gets from its runtime when nothing says
// otherwise (containerd's and Docker's default), from which the coordinator
// in it splits the streams over processes.
constexpr std::int64_t containerFileLimit = 1'048'576;

// How long a Kubernetes coordinator serves its report after the run unless
// --serve-report says otherwise: the report leaves the cluster through it.
constexpr std::int64_t defaultServeReportSeconds = 600;

// Reads the arguments that follow "manifest": the engine, then --agents N,
// --image IMAGE, --pull-policy POLICY and the coordinator's options in any
// order. An error is the coordinator's own for options it would refuse.
std::pair<ManifestRequest, platform::Error> readManifestRequest(std::span<const std::string> args);

std::string kubernetesManifest(const ManifestRequest& request);
std::string swarmCommands(const ManifestRequest& request);

// The subcommand whole: prints the manifest, or the error and the usage.
// Returns the exit status (0, or 2 for bad arguments).
int manifestMain(std::span<const std::string> args);

}  // namespace rig
