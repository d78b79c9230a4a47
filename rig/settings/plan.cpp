#include "rig/settings/plan.hpp"

#include <boost/url/parse.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace rig {

namespace {

// Listeners, pipes, log files, and up to 128 connections to the origin.
constexpr std::int64_t otherFiles = 1'000;
constexpr std::size_t maxProcesses = 99;

// The kernel's ephemeral port range, 32768-60999 when it cannot be read.
std::int64_t ephemeralPorts() {
  std::int64_t low = 32768;
  std::int64_t high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    long long a = 0;
    long long b = 0;
    if (std::fscanf(f, "%lld %lld", &a, &b) == 2 && b >= a) {
      low = a;
      high = b;
    }
    std::fclose(f);
  }
  return high - low + 1;
}

}  // namespace

std::int64_t streamsPerProcessFor(std::int64_t hardFileLimit, std::int64_t ephemeralPorts) {
  std::int64_t byFiles = std::max(hardFileLimit - otherFiles, hardFileLimit / 2);
  // connect() tries the ports of one parity first, so once one source address
  // holds half the range to a destination, each further connect scans that
  // whole half: 200,000 streams took 2.6 times the client CPU to open at
  // 19,000 a process as at 13,000 (bench/rig.sh).
  std::int64_t byPorts = std::max<std::int64_t>(ephemeralPorts / 2 - otherFiles, ephemeralPorts / 4);
  return std::max<std::int64_t>(1, std::min(byFiles, byPorts));
}

std::int64_t defaultStreamsPerProcess() {
  rlimit limit{};
  std::int64_t ports = ephemeralPorts();
  std::int64_t hard = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    hard = limit.rlim_max == RLIM_INFINITY ? ports : static_cast<std::int64_t>(limit.rlim_max);
  }
  return streamsPerProcessFor(hard, ports);
}

std::pair<HostPort, platform::Error> splitHostPort(const std::string& text) {
  const platform::Error notHostPort("not of the form HOST:PORT");
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return {{}, notHostPort};
  HostPort out;
  out.host = text.substr(0, colon);
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  const char* begin = text.data() + colon + 1;
  const char* end = text.data() + text.size();
  auto [last, ec] = std::from_chars(begin, end, out.port);
  if (ec != std::errc() || last != end || out.port < 1 || out.port > 65535) return {{}, notHostPort};
  return {out, {}};
}

std::pair<Plan, platform::Error> makePlan(const Settings& settings) {
  Plan plan;
  std::int64_t perProcess = settings.streamsPerProcess > 0 ? settings.streamsPerProcess : defaultStreamsPerProcess();
  std::int64_t agents = std::max<std::int64_t>(settings.agents, 1);
  if (settings.streams < agents) return {{}, platform::Error("--streams must be at least --agents")};
  auto shareOf = [&](std::int64_t a) { return settings.streams / agents + (a < settings.streams % agents); };
  auto processesFor = [&](std::int64_t streams) {
    return static_cast<std::size_t>((streams + perProcess - 1) / perProcess);
  };
  std::size_t processes = 0;
  for (std::int64_t a = 0; a < agents; ++a) processes += processesFor(shareOf(a));
  if (processes > maxProcesses) {
    return {{},
            platform::Error("--streams " + std::to_string(settings.streams) + " needs " + std::to_string(processes) +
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
      GripdPorts ports{7000 + n, i == 0 ? 7999 : 7900 + n, 7100 + n, 9100 + n};
      plan.gripds.push_back(ports);
      plan.endpointOf.push_back(i);
      plan.publishUrls.push_back("http://localhost:" + std::to_string(ports.publishPort) + "/publish/");
      plan.ports.insert(plan.ports.end(), {ports.port, ports.streamPort, ports.publishPort, ports.metricsPort});
    }
  } else {
    auto [where, error] = splitHostPort(settings.intermediary);
    if (error) {
      return {
          {},
          platform::Error("--intermediary must be \"embedded\" or HOST:PORT, not \"" + settings.intermediary + "\"")};
    }
    plan.host = where.host;
    plan.port = where.port;
    if (settings.publish.empty())
      return {{}, platform::Error("--publish URL is needed with an intermediary of your own")};
    // The publisher speaks plain HTTP only.
    auto url = boost::urls::parse_absolute_uri(settings.publish);
    if (!url || url->scheme_id() != boost::urls::scheme::http || url->encoded_host().empty()) {
      return {{}, platform::Error("--publish must be an http:// URL with a host, not \"" + settings.publish + "\"")};
    }
    plan.publishUrls.push_back(settings.publish);
    plan.endpointOf.assign(processes, 0);
  }
  plan.ports.push_back(8080);
  if (settings.proxy) plan.ports.push_back(8081);
  return {plan, {}};
}

}  // namespace rig
