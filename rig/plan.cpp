/*
 * Lays out a run from its settings. makePlan first splits the streams into client processes, then
 * either gives each process an embedded gripd with its own ports or points them all at one outside
 * intermediary, parsed by splitHostPort. defaultStreamsPerProcess supplies the per-process limit
 * when the settings leave it at zero. Nothing is started here: settings that do not fit come back
 * as an error beside an empty Plan.
 */
#include "plan.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>

namespace rig {

namespace {

// About what one source address holds to one destination port: the
// ephemeral port range 32768-60999, less a margin.
constexpr std::int64_t portsPerDestination = 27'000;
// Listeners, pipes, log files, and up to 128 connections to the origin.
constexpr std::int64_t otherFiles = 1'000;
// Keeps the embedded port ranges apart: with i up to 98 the ports reach 7098, 7198 and 7998, so
// 7000+i stays below 7100 and 7900+i below the 7999 of the first gripd.
constexpr std::size_t maxProcesses = 99;

}  // namespace

std::int64_t defaultStreamsPerProcess() {
  rlimit limit{};
  std::int64_t hard = 1024;
  // When getrlimit fails, limit stays zeroed, so neither branch applies and the cautious 1024
  // stands.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) {
    hard = static_cast<std::int64_t>(limit.rlim_max);
  } else if (limit.rlim_max == RLIM_INFINITY) {
    hard = portsPerDestination + otherFiles;
  }
  // Below a limit of 2000 the fixed margin would take more than half, so half is used instead:
  // 1024 gives 512, 20000 gives 19000, and 1048576 is cut to 27000.
  std::int64_t streams = std::max(hard - otherFiles, hard / 2);
  return std::max<std::int64_t>(1, std::min(streams, portsPerDestination));
}

std::pair<HostPort, platform::Error> splitHostPort(const std::string& text) {
  const platform::Error notHostPort("not of the form HOST:PORT");
  // The last colon is the separator, so the colons inside "[::1]:80" stay with the host.
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return {{}, notHostPort};
  HostPort out;
  out.host = text.substr(0, colon);
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  const char* begin = text.data() + colon + 1;
  const char* end = text.data() + text.size();
  // Digits must fill the rest of the text: "80x" stops before the end and is refused.
  auto [last, ec] = std::from_chars(begin, end, out.port);
  if (ec != std::errc() || last != end || out.port < 1 || out.port > 65535) return {{}, notHostPort};
  return {out, {}};
}

std::pair<Plan, platform::Error> makePlan(const Settings& settings) {
  Plan plan;
  std::int64_t perProcess = settings.streamsPerProcess > 0 ? settings.streamsPerProcess : defaultStreamsPerProcess();
  std::int64_t agents = std::max<std::int64_t>(settings.agents, 1);
  if (settings.streams < agents) return {{}, platform::Error("--streams must be at least --agents")};
  // The first streams % agents shares get one more: 10 streams over 3 agents make 4, 3 and 3.
  // Since streams is at least agents, no share is empty and the process count below is never zero.
  auto shareOf = [&](std::int64_t a) { return settings.streams / agents + (a < settings.streams % agents); };
  // Rounds up: at 27000 per process, 27001 streams need two.
  auto processesFor = [&](std::int64_t streams) { return static_cast<std::size_t>((streams + perProcess - 1) / perProcess); };
  std::size_t processes = 0;
  for (std::int64_t a = 0; a < agents; ++a) processes += processesFor(shareOf(a));
  if (processes > maxProcesses) {
    return {{}, platform::Error("--streams " + std::to_string(settings.streams) + " needs " + std::to_string(processes) +
                                " client processes of at most " + std::to_string(perProcess) +
                                " streams; the rig runs at most " + std::to_string(maxProcesses))};
  }
  for (std::int64_t a = 0; a < agents; ++a) {
    std::int64_t streams = shareOf(a);
    std::size_t n = processesFor(streams);
    for (std::size_t i = 0; i < n; ++i) {
      plan.streamsOf.push_back(streams / static_cast<std::int64_t>(n) +
                               (static_cast<std::int64_t>(i) < streams % static_cast<std::int64_t>(n)));
    }
    plan.processesOf.push_back(n);
  }

  plan.embedded = settings.intermediary == "embedded";
  if (plan.embedded) {
    if (!settings.publish.empty()) {
      return {{}, platform::Error("--publish is for an intermediary of your own (--intermediary HOST:PORT)")};
    }
    for (std::size_t i = 0; i < processes; ++i) {
      int n = static_cast<int>(i);
      GripdPorts ports{7000 + n, i == 0 ? 7999 : 7900 + n, 7100 + n};
      plan.gripds.push_back(ports);
      plan.endpointOf.push_back(i);
      plan.publishUrls.push_back("http://localhost:" + std::to_string(ports.publishPort) + "/publish/");
      plan.ports.insert(plan.ports.end(), {ports.port, ports.streamPort, ports.publishPort});
    }
  } else {
    auto [where, error] = splitHostPort(settings.intermediary);
    if (error) {
      return {{}, platform::Error("--intermediary must be \"embedded\" or HOST:PORT, not \"" + settings.intermediary + "\"")};
    }
    plan.host = where.host;
    plan.port = where.port;
    if (settings.publish.empty()) return {{}, platform::Error("--publish URL is needed with an intermediary of your own")};
    plan.publishUrls.push_back(settings.publish);
    // All clients share the single publish URL, at index 0.
    plan.endpointOf.assign(processes, 0);
  }
  plan.ports.push_back(8080);
  if (settings.proxy) plan.ports.push_back(8081);
  return {plan, {}};
}

}  // namespace rig
