#include "rig/settings/command_line.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/core/limits.hpp"
#include "platform/core/options.hpp"

namespace fs = std::filesystem;

namespace rig {

namespace {

[[noreturn]] void badArguments(const platform::OptionSet& options, const std::string& message) {
  std::cerr << "rig: " << message << "\n" << options.usage();
  std::exit(2);
}

// A value of the right kind beyond what a run can hold: the one line says
// which and what is possible; the usage would bury it.
[[noreturn]] void outOfRange(const std::string& message) {
  std::cerr << "rig: " << message << "\n";
  std::exit(2);
}

constexpr std::int64_t maxEvents = 1'000'000;
constexpr std::int64_t maxStreams = 10'000'000;
constexpr double minRate = 0.001;
constexpr double maxRate = 100'000;

std::pair<double, platform::Error> parseNumber(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [last, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || last != end || !std::isfinite(value)) return {0, platform::Error("not a number")};
  return {value, {}};
}

platform::Error positive(std::int64_t n) { return n >= 1 ? platform::Error() : platform::Error("must be 1 or more"); }

}  // namespace

Settings readSettings(int argc, char** argv) {
  rig::Settings s;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    bool plain = !arg.empty() && arg.find_first_not_of(
                                     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                     "-_=./:,@%+") == std::string::npos;
    std::string quoted;
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    s.commandLine += (i ? " " : "") + (plain ? arg : "'" + quoted + "'");
  }
  platform::OptionSet options(argc > 0 ? argv[0] : "rig");
  auto& streams = options.integer("streams", s.streams, "event streams to hold", positive);
  auto& events = options.integer("events", s.events, "events to publish on the channel test", positive);
  auto& rate = options.text("rate", "2", "events published per second");
  auto& size = options.integer("size", s.size, "payload bytes of each event (its data value)");
  auto& intermediary =
      options.text("intermediary", s.intermediary, "embedded (our gripd, started by the rig) or HOST:PORT of your own");
  auto& publish = options.text("publish", "", "publish endpoint URL of your own intermediary (embedded: gripd's)");
  auto& key = options.text("publish-key", "", "sent as Authorization: Bearer KEY with each publish");
  auto& proxy = options.text("proxy", "on", "on or off: also run proxy and read its relay (needs localhost:7999)");
  auto& perProcess =
      options.integer("streams-per-process", 0,
                      "most streams one client (and gripd) process holds; 0: from the open-file limit "
                      "(" +
                          std::to_string(rig::defaultStreamsPerProcess()) + " here)",
                      [](std::int64_t n) { return n >= 0 ? platform::Error() : platform::Error("must be 0 or more"); });
  auto& maxP99 = options.text("max-p99", "", "fail the run when delivery latency p99 exceeds this many ms");
  auto& report = options.text("report", "", "folder for the report, the plot and every log (default: a new one)");
  auto& duration = options.text("duration", "", "publish at --rate for this many seconds instead of --events (a soak)");
  auto& metrics = options.text("metrics", "", "HOST:PORT to serve /metrics on (Prometheus text format) while running");
  auto& agents = options.integer(
      "agents", 0, "hold the streams on this many agents (rig agent) on other hosts; 0: here",
      [](std::int64_t n) { return n >= 0 && n <= 1000 ? platform::Error() : platform::Error("must be 0 to 1000"); });
  auto& listen = options.text("listen", s.listen, "with --agents: ADDR:PORT where the agents reach this rig");
  auto& agentWait = options.integer("agent-wait", s.agentWaitSeconds,
                                    "with --agents: seconds to wait for them all to join", positive);

  auto& junit = options.text("junit", "", "write the --threshold results (and the verdict) to this file as JUnit XML");
  options.text("threshold", "",
               std::string("FIGURE OP NUMBER[UNIT], repeatable, such as p99<500ms or lost==0: any not held "
                           "fails the run. FIGURE: ") +
                   thresholdFigures());

  // --threshold may come many times: each is taken out before the parse,
  // which keeps one value an option.
  std::vector<std::string> args;
  for (int i = argc > 0 ? 1 : 0; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if ((arg == "--threshold" || arg == "-threshold") && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.rfind("--threshold=", 0) == 0 || arg.rfind("-threshold=", 0) == 0) {
      value = arg.substr(arg.find('=') + 1);
    } else {
      args.push_back(arg);
      continue;
    }
    auto [threshold, error] = parseThreshold(value);
    if (error) outOfRange(error.text());
    s.thresholds.push_back(std::move(threshold));
  }
  platform::OptionSet::Result parsed = options.parse(args);
  if (parsed.outcome == platform::OptionSet::Outcome::Help) {
    std::cerr << parsed.diagnostics;
    std::exit(0);
  }
  if (parsed.outcome == platform::OptionSet::Outcome::Failed) {
    std::cerr << "rig: " << parsed.diagnostics;
    std::exit(2);
  }
  if (parsed.consumed < args.size()) badArguments(options, "unexpected argument \"" + args[parsed.consumed] + "\"");

  s.streams = streams;
  s.events = events;
  s.size = size;
  s.intermediary = intermediary;
  s.publish = publish;
  s.publishKey = key;
  s.streamsPerProcess = perProcess;
  s.reportDir = report;
  s.agents = agents;
  s.listen = listen;
  s.agentWaitSeconds = agentWait;
  s.junit = junit;
  if (auto [where, error] = rig::splitHostPort(s.listen); error) badArguments(options, "--listen must be ADDR:PORT");
  auto [rateValue, rateError] = parseNumber(rate);
  s.rate = rateValue;
  if (rateError) badArguments(options, "--rate must be a number of events per second, not \"" + rate + "\"");
  if (s.rate < minRate || s.rate > maxRate) {
    outOfRange("--rate " + rate + " is out of range: from 0.001 to 100000 events per second");
  }
  if (proxy != "on" && proxy != "off") badArguments(options, "--proxy must be on or off, not \"" + proxy + "\"");
  s.proxy = proxy == "on";
  if (!duration.empty()) {
    auto [seconds, error] = parseNumber(duration);
    if (error) badArguments(options, "--duration must be a number of seconds, not \"" + duration + "\"");
    // Compared as doubles before any conversion: 1e19 s fits no integer.
    if (seconds <= 0 || std::ceil(seconds * s.rate) > static_cast<double>(maxEvents)) {
      outOfRange("--duration " + duration + " is out of range: above 0, and at --rate " + rate + " at most " +
                 std::to_string(maxEvents) + " events");
    }
    s.durationS = seconds;
    s.events = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds * s.rate)));
  }
  if (!metrics.empty()) {
    if (auto [where, error] = rig::splitHostPort(metrics); error) badArguments(options, "--metrics: " + error.text());
    s.metrics = metrics;
  }
  if (!maxP99.empty()) {
    auto [ms, error] = parseNumber(maxP99);
    if (error || ms <= 0) badArguments(options, "--max-p99 must be milliseconds above 0");
    s.maxP99Ms = ms;
  }
  // A block and its separator must fit the client's 64 KiB reading buffer.
  if (s.size < 0 || s.size > 60'000) badArguments(options, "--size must be from 0 to 60000 bytes");
  if (s.streams > maxStreams) outOfRange("--streams is out of range: from 1 to " + std::to_string(maxStreams));
  if (s.events > maxEvents) outOfRange("--events is out of range: from 1 to " + std::to_string(maxEvents));
  // The accounting keeps one bit per stream and event.
  if (s.streams * s.events > 8'000'000'000) badArguments(options, "--streams times --events must stay below 8e9");

  if (auto [plan, error] = rig::makePlan(s); error) badArguments(options, error.text());
  return s;
}

std::string makeReportDir(std::string dir) {
  bool asked = !dir.empty();
  if (!asked) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    dir = std::string("rig-report-") + stamp;
    for (int n = 2; fs::exists(dir); ++n) dir = std::string("rig-report-") + stamp + "-" + std::to_string(n);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    std::string why = ec ? ec.message() : "a file of that name is there";
    if (asked)
      std::cerr << "rig: --report must name a folder it can make: " << dir << ": " << why << "\n";
    else
      std::cerr << "rig: cannot make the report folder " << dir << ": " << why << "\n";
    std::exit(asked ? 2 : 1);
  }
  return dir;
}

}  // namespace rig
