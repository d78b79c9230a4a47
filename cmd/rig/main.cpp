// rig: the load test of a GRIP intermediary as one command. It starts the
// programs (our stand-in intermediary or the user's own), holds N event
// streams over several client processes, publishes events on the channel
// "test", measures from the clients' log lines what arrived and how fast,
// and ends with a summary, report.json, report.html and latency.png in a
// report folder. With --agents N the streams are held by `rig agent`
// processes on other hosts instead (rig/cluster/), and this rig coordinates
// them. `rig compare OLD NEW` sets two reports side by side and
// `rig html REPORT` draws a report's page again.
//
// Exit status: 0 when everything arrived and the thresholds held, 1 when the
// run failed or was interrupted, 2 for bad arguments.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "rig/cluster/agent.hpp"
#include "rig/cluster/agents_report.hpp"
#include "rig/cluster/coordinator.hpp"
#include "rig/manifest.hpp"
#include "rig/plan.hpp"
#include "platform/core/limits.hpp"
#include "platform/core/options.hpp"
#include "rig/compare.hpp"
#include "rig/html_report.hpp"
#include "rig/processes.hpp"
#include "rig/report.hpp"
#include "rig/run.hpp"
#include "rig/run_details.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void badArguments(const platform::OptionSet& options, const std::string& message) {
  std::cerr << "rig: " << message << "\n" << options.usage();
  std::exit(2);
}

std::pair<double, platform::Error> parseNumber(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [last, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || last != end || !std::isfinite(value)) return {0, platform::Error("not a number")};
  return {value, {}};
}

platform::Error positive(std::int64_t n) { return n >= 1 ? platform::Error() : platform::Error("must be 1 or more"); }

rig::Settings readSettings(int argc, char** argv) {
  rig::Settings s;
  platform::OptionSet options(argc > 0 ? argv[0] : "rig");
  auto& streams = options.integer("streams", s.streams, "event streams to hold", positive);
  auto& events = options.integer("events", s.events, "events to publish on the channel test", positive);
  auto& rate = options.text("rate", "2", "events published per second");
  auto& size = options.integer("size", s.size, "payload bytes of each event (its data value)");
  auto& intermediary = options.text("intermediary", s.intermediary,
                                    "embedded (our gripd, started by the rig) or HOST:PORT of your own");
  auto& publish = options.text("publish", "", "publish endpoint URL of your own intermediary (embedded: gripd's)");
  auto& key = options.text("publish-key", "", "sent as Authorization: Bearer KEY with each publish");
  auto& proxy = options.text("proxy", "on", "on or off: also run proxy and read its relay (needs localhost:7999)");
  auto& perProcess = options.integer("streams-per-process", 0,
                                     "most streams one client (and gripd) process holds; 0: from the open-file limit "
                                     "(" + std::to_string(rig::defaultStreamsPerProcess()) + " here)",
                                     [](std::int64_t n) { return n >= 0 ? platform::Error() : platform::Error("must be 0 or more"); });
  auto& maxP99 = options.text("max-p99", "", "fail the run when delivery latency p99 exceeds this many ms");
  auto& report = options.text("report", "", "folder for the report, the plot and every log (default: a new one)");
  auto& duration = options.text("duration", "", "publish at --rate for this many seconds instead of --events (a soak)");
  auto& metrics = options.text("metrics", "", "HOST:PORT to serve /metrics on (Prometheus text format) while running");
  auto& agents = options.integer("agents", 0, "hold the streams on this many agents (rig agent) on other hosts; 0: here",
                                 [](std::int64_t n) { return n >= 0 && n <= 1000 ? platform::Error() : platform::Error("must be 0 to 1000"); });
  auto& listen = options.text("listen", s.listen, "with --agents: ADDR:PORT where the agents reach this rig");
  auto& agentWait = options.integer("agent-wait", s.agentWaitSeconds, "with --agents: seconds to wait for them all to join", positive);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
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
  if (auto [where, error] = rig::splitHostPort(s.listen); error) badArguments(options, "--listen must be ADDR:PORT");
  auto [rateValue, rateError] = parseNumber(rate);
  s.rate = rateValue;
  if (rateError || s.rate <= 0 || s.rate > 100'000) {
    badArguments(options, "--rate must be a number of events per second above 0, not \"" + rate + "\"");
  }
  if (proxy != "on" && proxy != "off") badArguments(options, "--proxy must be on or off, not \"" + proxy + "\"");
  s.proxy = proxy == "on";
  if (!duration.empty()) {
    auto [seconds, error] = parseNumber(duration);
    if (error || seconds <= 0) badArguments(options, "--duration must be seconds above 0");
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
  if (s.streams > 10'000'000 || s.events > 1'000'000) badArguments(options, "--streams or --events is beyond reason");
  // The accounting keeps one bit per stream and event.
  if (s.streams * s.events > 8'000'000'000) badArguments(options, "--streams times --events must stay below 8e9");

  if (auto [plan, error] = rig::makePlan(s); error) badArguments(options, error.text());
  return s;
}

// A new folder named after the moment, or the one asked for: one that
// cannot be made is a bad argument.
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
    if (asked) std::cerr << "rig: --report must name a folder it can make: " << dir << ": " << why << "\n";
    else std::cerr << "rig: cannot make the report folder " << dir << ": " << why << "\n";
    std::exit(asked ? 2 : 1);
  }
  return dir;
}

// The programs stand beside the rig once installed, or in the build tree.
rig::Programs findPrograms() {
  fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  auto find = [&](const std::string& name) {
    for (const fs::path& candidate : {self / name, self / ".." / name / name}) {
      if (access(candidate.c_str(), X_OK) == 0) return fs::weakly_canonical(candidate).string();
    }
    std::cerr << "rig: cannot find the program " << name << " beside " << self << " or in its build tree\n";
    std::exit(1);
  };
  return {find("gripd"), find("server"), find("client"), find("proxy")};
}

std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

// Draws latency.png with gnuplot; an error saying why not when it could not.
platform::Error drawPlot(const rig::RunFacts& facts) {
  if (!rig::writePlotFiles(facts)) return platform::Error("latency.png not drawn: no deliveries");
  std::string gnuplot = findInPath("gnuplot");
  if (gnuplot.empty()) return platform::Error("latency.png not drawn: gnuplot is not installed (Debian: gnuplot-nox)");
  asio::io_context io;
  std::string dir = fs::absolute(facts.reportDir).string();
  std::string quoted;
  for (char c : dir) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  auto [process, error] = rig::Process::start(io, "gnuplot", {gnuplot, "-e", "cd '" + quoted + "'", "latency.gp"},
                                              facts.reportDir, {}, {});
  if (error) return error.wrap("latency.png not drawn: ");
  asio::co_spawn(io, rig::stopAll({process.get()}, 0, std::chrono::seconds(60)), asio::detached);
  io.run();
  if (process->end().status != 0) {
    return platform::Error("latency.png not drawn: gnuplot said \"" + process->lastLine() + "\"");
  }
  return {};
}

// `rig html REPORT`: draws report.html again from a report folder's report.json.
int htmlCommand(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::cerr << "usage: rig html REPORT (a report folder or its report.json)\n";
    return 2;
  }
  auto [report, error] = rig::loadReport(args[0]);
  if (error) {
    std::cerr << "rig html: " << error.text() << "\n";
    return 2;
  }
  fs::path dir = fs::is_directory(args[0]) ? fs::path(args[0]) : fs::path(args[0]).parent_path();
  fs::path file = (dir.empty() ? fs::path(".") : dir) / "report.html";
  std::ofstream out(file);
  out << rig::htmlReport(report);
  if (!out.good()) {
    std::cerr << "rig html: cannot write " << file.string() << "\n";
    return 1;
  }
  std::cout << file.string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "compare") return rig::compareCommand(std::vector<std::string>(argv + 2, argv + argc));
  if (command == "html") return htmlCommand(std::vector<std::string>(argv + 2, argv + argc));
  if (command == "manifest") return rig::manifestMain(std::vector<std::string>(argv + 2, argv + argc));
  if (command == "agent") return rig::cluster::agentMain(argc - 1, argv + 1, findPrograms().client);
  rig::Settings settings = readSettings(argc, argv);
  rig::Plan plan = rig::makePlan(settings).first;
  rig::Programs programs = findPrograms();
  settings.reportDir = makeReportDir(settings.reportDir);
  platform::raiseOpenFileLimit();
  // A reader that went away must not end the rig before it stops its programs.
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  std::unique_ptr<rig::cluster::Coordinator> coordinator;
  if (settings.agents > 0) coordinator = std::make_unique<rig::cluster::Coordinator>(io, settings, plan);
  auto run = std::make_unique<rig::Run>(io, settings, plan, programs, coordinator.get());
  asio::signal_set interrupts(io, SIGINT, SIGTERM, SIGHUP);
  std::function<void()> watch = [&] {
    interrupts.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      run->interrupt();
      watch();
    });
  };
  watch();
  std::exception_ptr failure;
  asio::co_spawn(io, run->go(), [&](std::exception_ptr e) {
    failure = e;
    interrupts.cancel();
    io.stop();
  });
  try {
    io.run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << "rig: internal error: " << e.what() << "\n";
    }
    run.reset();  // every program still running is killed here
    return 1;
  }

  rig::RunFacts facts = run->facts();
  rig::Verdict verdict = rig::judge(facts);
  platform::Error plot = drawPlot(facts);
  std::string text = rig::summary(facts, verdict);
  if (plot) text += "            (" + plot.text() + ")\n";
  boost::json::object report = boost::json::parse(rig::reportJson(facts, verdict)).as_object();
  rig::addDetails(report, run->details());
  if (coordinator) {
    std::size_t result = text.rfind("result ");
    text.insert(result == std::string::npos ? text.size() : result,
                rig::cluster::agentsTable(*coordinator, facts.accounting->latency().percentileMicros(50)));
    report["agents"] = rig::cluster::agentsJson(*coordinator);
  }
  std::fputs(text.c_str(), stdout);
  std::ofstream(settings.reportDir + "/summary.txt") << text;
  std::ofstream(settings.reportDir + "/report.json") << boost::json::serialize(report) << "\n";
  std::ofstream(settings.reportDir + "/report.html") << rig::htmlReport(report);
  return verdict.ok ? 0 : 1;
}
