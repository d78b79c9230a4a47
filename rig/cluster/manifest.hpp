#pragma once

// `rig manifest ENGINE`: what an existing engine needs to run the rig on
// many hosts, printed for the user to apply. Kubernetes gets YAML (the
// coordinator as a Job behind a headless Service, the agents as an Indexed
// Job); a Docker swarm gets a shell script of docker commands (the
// coordinator in a container on the manager, the agents as a replicated
// job). Every option the manifest does not know is the coordinator's, passed
// on as given.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"

namespace rig {

struct ManifestRequest {
  std::string engine;  // kubernetes or swarm
  std::int64_t agents = 0;
  std::string image = "rig:latest";
  std::vector<std::string> rigOptions;  // the coordinator's, as given; from them:
  int port = 7200;                      // its port, from --listen
  bool listenGiven = false;
  bool reportGiven = false;
  std::int64_t streams = 100;  // for the memory asked
  bool embedded = true;        // gripd runs beside the coordinator
};

// Reads the arguments that follow "manifest": the engine, then --agents N,
// --image IMAGE and the coordinator's options in any order.
std::pair<ManifestRequest, platform::Error> readManifestRequest(std::span<const std::string> args);

std::string kubernetesManifest(const ManifestRequest& request);
std::string swarmCommands(const ManifestRequest& request);

// The subcommand whole: prints the manifest, or the error and the usage.
// Returns the exit status (0, or 2 for bad arguments).
int manifestMain(std::span<const std::string> args);

}  // namespace rig
