#include "rig/settings/plan.hpp"

#include <boost/url/parse.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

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

// Comma-separated entries, each kept as written.
std::vector<std::string> listOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t comma = std::min(text.find(',', at), text.size());
    out.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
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

  plan.embedded = settings.intermediary == "embedded";
  if (!plan.embedded) {
    for (const std::string& entry : listOf(settings.intermediary)) {
      auto [where, error] = splitHostPort(entry);
      if (error) {
        return {{},
                platform::Error("--intermediary must be \"embedded\" or HOST:PORT (several: A,B,...), not \"" +
                                settings.intermediary + "\"")};
      }
      plan.targets.push_back(where);
    }
    plan.host = plan.targets.front().host;
    plan.port = plan.targets.front().port;
  }
  std::size_t targets = std::max<std::size_t>(plan.targets.size(), 1);
  // The engine's groups of streams are no processes; embedded, each still has a gripd.
  std::size_t most =
      settings.load == Load::Native && !plan.embedded ? std::numeric_limits<std::size_t>::max() : maxProcesses;

  // A client process asks one URL of one intermediary for all its streams:
  // the streams of each channel, each share of them that goes to one
  // intermediary (round-robin), and each agent's share is split apart.
  auto split = [&](std::int64_t streams, std::size_t channel, std::size_t target) {
    std::size_t n = processesFor(streams);
    for (std::size_t i = 0; i < n; ++i) {
      plan.streamsOf.push_back(streams / static_cast<std::int64_t>(n) +
                               (static_cast<std::int64_t>(i) < streams % static_cast<std::int64_t>(n)));
      plan.channelOf.push_back(channel);
      plan.targetOf.push_back(target);
    }
    return n;
  };
  auto overTargets = [&](std::int64_t streams, std::size_t channel) {
    std::size_t n = 0;
    auto m = static_cast<std::int64_t>(targets);
    for (std::size_t t = 0; t < targets; ++t) {
      std::int64_t share = streams / m + (static_cast<std::int64_t>(t) < streams % m);
      if (share > 0) n += split(share, channel, t);
    }
    return n;
  };
  if (settings.channels.count > 0) {
    // The channels' subscribers one channel after another, cut into the
    // agents' shares: each agent holds a run of channels, the last of which
    // it may share with the next agent.
    std::vector<std::int64_t> subscribers = subscribersOf(settings.streams, settings.channels);
    std::size_t c = 0;
    std::int64_t taken = 0;  // of channel c's subscribers, by earlier agents
    for (std::int64_t a = 0; a < agents; ++a) {
      std::size_t n = 0;
      for (std::int64_t share = shareOf(a); share > 0;) {
        std::int64_t piece = std::min(share, subscribers[c] - taken);
        if (piece > 0) n += overTargets(piece, c);
        share -= piece;
        taken += piece;
        if (taken == subscribers[c] && c + 1 < subscribers.size()) {
          ++c;
          taken = 0;
        }
      }
      plan.processesOf.push_back(n);
    }
    if (plan.streamsOf.size() > most) {
      return {{},
              platform::Error("--channels " + std::to_string(settings.channels.count) + " needs " +
                              std::to_string(plan.streamsOf.size()) +
                              " client processes (each holds one channel's streams, at most " +
                              std::to_string(perProcess) + "); the rig runs at most " + std::to_string(maxProcesses))};
    }
    auto [origin, error] = splitHostPort(settings.origin);
    if (error) return {{}, platform::Error("--origin must be ADDR:PORT, not \"" + settings.origin + "\"")};
    plan.originPort = origin.port;
    plan.ports.push_back(origin.port);
  } else {
    for (std::int64_t a = 0; a < agents; ++a) plan.processesOf.push_back(overTargets(shareOf(a), 0));
    if (plan.streamsOf.size() > most) {
      return {{},
              platform::Error("--streams " + std::to_string(settings.streams) + " needs " +
                              std::to_string(plan.streamsOf.size()) + " client processes of at most " +
                              std::to_string(perProcess) + " streams; the rig runs at most " +
                              std::to_string(maxProcesses))};
    }
    plan.channelOf.clear();
  }
  std::size_t processes = plan.streamsOf.size();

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
    plan.targetOf.clear();
  } else {
    if (settings.publish.empty())
      return {{}, platform::Error("--publish URL is needed with an intermediary of your own")};
    for (const std::string& entry : listOf(settings.publish)) {
      // The publisher speaks plain HTTP only.
      auto url = boost::urls::parse_absolute_uri(entry);
      if (!url || url->scheme_id() != boost::urls::scheme::http || url->encoded_host().empty()) {
        return {{}, platform::Error("--publish must be an http:// URL with a host, not \"" + entry + "\"")};
      }
      plan.publishUrls.push_back(entry);
    }
    // One publish endpoint for them all, or intermediary i's streams get
    // what was published to endpoint i (every event goes to each).
    std::size_t urls = plan.publishUrls.size();
    if (urls > 1 && urls != plan.targets.size()) {
      return {{},
              platform::Error("--publish gives " + std::to_string(urls) + " URLs for " +
                              std::to_string(plan.targets.size()) + " intermediaries: give one, or one for each")};
    }
    for (std::size_t i = 0; i < processes; ++i) plan.endpointOf.push_back(urls == 1 ? 0 : plan.targetOf[i]);
    if (plan.targets.size() == 1) plan.targetOf.clear();
  }
  // The rig's own origin stands in for `server`.
  if (plan.originPort == 0) plan.ports.push_back(8080);
  if (settings.proxy) plan.ports.push_back(8081);
  return {plan, {}};
}

}  // namespace rig
