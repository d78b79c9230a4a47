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

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/core/limits.hpp"
#include "rig/cluster/agent.hpp"
#include "rig/cluster/agents_report.hpp"
#include "rig/cluster/coordinator.hpp"
#include "rig/cluster/manifest.hpp"
#include "rig/process/processes.hpp"
#include "rig/report/compare.hpp"
#include "rig/report/html_report.hpp"
#include "rig/report/report.hpp"
#include "rig/report/run_details.hpp"
#include "rig/run/run.hpp"
#include "rig/settings/command_line.hpp"
#include "rig/settings/plan.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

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
  auto [process, error] =
      rig::Process::start(io, "gnuplot", {gnuplot, "-e", "cd '" + quoted + "'", "latency.gp"}, facts.reportDir, {}, {});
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
  rig::Settings settings = rig::readSettings(argc, argv);
  rig::Plan plan = rig::makePlan(settings).first;
  rig::Programs programs = findPrograms();
  settings.reportDir = rig::makeReportDir(settings.reportDir);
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
