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
#include "rig/settings/channels.hpp"

namespace rig {

// Who holds the streams: client processes whose log lines the rig reads, or
// the rig's own stream engine (rig/engine).
enum class Load { Client, Native };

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
  ChannelSpread channels;               // count 0: the one channel "test" of the `server` origin
  std::string origin = "0.0.0.0:8090";  // where the rig serves its own origin, when channels are asked
  std::vector<int> intermediaryPids;    // the intermediary's processes on this host, measured beside the rig's
  std::string intermediaryCgroup;       // or the cgroup (v2) folder that holds them
  double reconnectAtS = 0;              // every stream closes and opens again this long into the publishing; 0: never
  bool longPoll = false;             // --transport longpoll: each client polls, the origin holding it in response mode
  double churn = 0;                  // streams closed (and opened again) per second while publishing; 0: none
  double openRate = 0;               // streams opened per second, paced; 0: as fast as the intermediary takes them
  bool continueOnAgentLoss = false;  // an agent that falls silent: its streams lost, the run goes on
  std::int64_t serveReportSeconds = 0;  // with agents: GET /report.tar on `listen` this long after the run
  std::string reportShownAs;            // the summary's "report in ..."; empty: reportDir
  // With agents: where the run token that signs their requests is (empty:
  // the environment, else a new one), and the token once read or made.
  std::string tokenFile;
  std::string token;
  Load load = Load::Client;   // the command line's default: client embedded, native against HOST:PORT
  std::int64_t probes = 100;  // with client processes: streams the rig's engine holds beside them; 0: none
  // What of the clients' standard error goes to their logs: all, their errors
  // and a bounded sample, or none.
  enum class Logs { All, Errors, None };
  Logs logs = Logs::Errors;
};

struct HostPort {
  std::string host;
  int port = 0;
};

struct GripdPorts {
  int port = 0;         // clients, their own path
  int streamPort = 0;   // clients, always /stream (the proxy's upstream on 7999)
  int publishPort = 0;  // publishers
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
  // With channels: the channel of each client process's streams, and the
  // port of the rig's own origin (0: none, the `server` program is the origin).
  std::vector<std::size_t> channelOf;
  int originPort = 0;
  // External: every intermediary asked (host and port above are the first),
  // and, when there are several, which one each client process's streams go to.
  std::vector<HostPort> targets;
  std::vector<std::size_t> targetOf;
  // Where client process p connects.
  HostPort targetFor(std::size_t p) const { return targetOf.empty() ? targets.front() : targets[targetOf[p]]; }
};

// Most streams one process should hold: the hard limit of open files less a
// margin for the process's other files (gripd also holds its connections to
// the origin), and no more than one source address connects to one port
// cheaply, half the ephemeral port range less that margin.
std::int64_t streamsPerProcessFor(std::int64_t hardFileLimit, std::int64_t ephemeralPorts);

// The kernel's ephemeral port range unless set otherwise: 32768-60999.
constexpr std::int64_t defaultEphemeralPorts = 60999 - 32768 + 1;

// The same for this machine: its hard limit and its ephemeral port range.
std::int64_t defaultStreamsPerProcess();

// Splits the streams evenly over the agents (one share when there are none),
// each share evenly over as few processes as the per-process limit allows, and gives embedded gripd processes their
// ports: the first one the usual 7000, 7999 and 7100, the others 7000+i, 7900+i and 7100+i. An error when the settings
// cannot be laid out.
std::pair<Plan, platform::Error> makePlan(const Settings& settings);

// Splits "HOST:PORT" (an IPv6 host in brackets); an error when it is not of
// that form.
std::pair<HostPort, platform::Error> splitHostPort(const std::string& text);

}  // namespace rig
