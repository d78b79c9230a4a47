#pragma once

// What a run is asked to do (the options) and how it is laid out: how many
// client processes with how many streams each, which gripd processes on
// which ports, where each client connects and where events are published.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "rig/settings/threshold.hpp"

namespace rig {

struct Settings {
  std::int64_t streams = 100;
  std::int64_t events = 3;
  double rate = 2;
  std::int64_t size = 32;
  std::string intermediary = "embedded";
  std::string publish;
  std::string publishKey;
  bool proxy = true;
  std::int64_t streamsPerProcess = 0;  // 0: from the open-file limit
  std::optional<double> maxP99Ms;
  std::string reportDir;
  double durationS = 0;                 // 0: --events sets the length; else events = duration x rate
  std::string metrics;                  // HOST:PORT to serve /metrics on while running; empty: none
  std::int64_t agents = 0;              // 0: the rig holds every stream itself
  std::string listen = "0.0.0.0:7200";  // where the agents reach the coordinator
  std::int64_t agentWaitSeconds = 120;
  std::string commandLine;  // as given, each argument quoted where the shell would need it
  std::vector<Threshold> thresholds;
  std::string junit;  // where to write the thresholds as JUnit XML; empty: nowhere
};

struct GripdPorts {
  int port = 0;         // clients, their own path
  int streamPort = 0;   // clients, always /stream (the proxy's upstream on 7999)
  int publishPort = 0;  // publishers
  int metricsPort = 0;  // gripd's own /metrics, beside the publish endpoint
};

struct Plan {
  bool embedded = true;
  std::string host;  // external: where the clients connect
  int port = 0;
  std::vector<std::int64_t> streamsOf;   // per client process
  std::vector<std::size_t> processesOf;  // per agent (or the rig alone): its run of client processes
  std::vector<std::size_t> endpointOf;   // per client process: index into publishUrls
  std::vector<std::string> publishUrls;
  std::vector<GripdPorts> gripds;  // embedded only, one per client process
  std::vector<int> ports;          // every port the rig's programs will listen on
};

// Most streams one process should hold: the hard limit of open files less a
// margin for the process's other files (gripd also holds its connections to
// the origin), and no more than one source address connects to one port
// cheaply, half the ephemeral port range less that margin.
std::int64_t streamsPerProcessFor(std::int64_t hardFileLimit, std::int64_t ephemeralPorts);

// The same for this machine: its hard limit and its ephemeral port range.
std::int64_t defaultStreamsPerProcess();

// Splits the streams evenly over the agents (one share when there are none),
// each share evenly over as few processes as the per-process limit allows, and gives embedded gripd processes their
// ports: the first one the usual 7000, 7999 and 7100, the others 7000+i, 7900+i and 7100+i. An error when the settings
// cannot be laid out.
std::pair<Plan, platform::Error> makePlan(const Settings& settings);

struct HostPort {
  std::string host;
  int port = 0;
};

// Splits "HOST:PORT" (an IPv6 host in brackets); an error when it is not of
// that form.
std::pair<HostPort, platform::Error> splitHostPort(const std::string& text);

}  // namespace rig
