/*
 * Carries one run from the arguments to the exit status. The settings, token, plan and report
 * folder are settled first, then a single-threaded event loop drives the run until it finishes or
 * throws. The facts it leaves are judged, plotted, summarised and written out in that order, since
 * the summary needs the verdict and the JSON report includes the summary. A report that could not
 * be written gives status 3, whatever the verdict.
 */
#include "rig/run/command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>

#include "platform/core/limits.hpp"
#include "platform/http/server/router.hpp"
#include "rig/cluster/coordinator.hpp"
#include "rig/cluster/token.hpp"
#include "rig/report/agents.hpp"
#include "rig/report/archive.hpp"
#include "rig/report/plot.hpp"
#include "rig/report/report.hpp"
#include "rig/report/report_json.hpp"
#include "rig/report/thresholds.hpp"
#include "rig/report/write_file.hpp"
#include "rig/run/programs.hpp"
#include "rig/run/run.hpp"
#include "rig/settings/command_line.hpp"
#include "rig/settings/plan.hpp"

namespace rig {

namespace asio = boost::asio;

namespace {

// The report folder as GET /report.tar on --listen for --serve-report
// seconds, or until a signal says stop: the way out of a pod.
void serveReport(const Settings& settings) {
  std::printf("serving the report as /report.tar on %s for %lld s (Ctrl-C ends it)\n", settings.listen.c_str(),
              static_cast<long long>(settings.serveReportSeconds));
  // Flushed because the loop below blocks, and a piped stdout would hold the line back until the
  // end.
  std::fflush(stdout);
  platform::http::Router router;
  asio::io_context io(1);
  asio::signal_set stop(io, SIGINT, SIGTERM, SIGHUP);
  stop.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) io.stop();
  });
  // The end of serving and a signal both stop the loop. An error is only printed, so the exit
  // status still follows the verdict.
  asio::co_spawn(io,
                 serveReportTar(io, router, settings.listen, settings.reportDir,
                                std::chrono::seconds(settings.serveReportSeconds), settings.token),
                 [&](std::exception_ptr, platform::Error error) {
                   if (error) std::fprintf(stderr, "rig: %s\n", error.text().c_str());
                   io.stop();
                 });
  io.run();
}

// The agents' run token: the operator's, or a new one shown to the
// operator, who hands it to the agents.
platform::Error takeRunToken(Settings& settings) {
  auto [token, error] = cluster::readToken(settings.tokenFile);
  if (error) return error;
  // An empty token without an error means none was supplied. Only a token made here is printed.
  if (token.empty()) {
    auto [made, makeError] = cluster::makeToken();
    if (makeError) return makeError;
    token = std::move(made);
    std::printf("run token %s: agents take it from %s or a --token-file\n", token.c_str(), cluster::tokenVariable);
  }
  settings.token = std::move(token);
  return platform::Error();
}

}  // namespace

int runMain(int argc, char** argv) {
  Settings settings = readSettings(argc, argv);
  // The token has to be in the settings before the coordinator and the run are built from them.
  if (settings.agents > 0) {
    if (platform::Error error = takeRunToken(settings)) {
      std::cerr << "rig: " << error.text() << "\n";
      return 2;
    }
  }
  Plan plan = makePlan(settings).first;
  Programs programs = findPrograms();
  // The folder returned replaces the one asked for, so everything below uses the same path.
  settings.reportDir = makeReportDir(settings.reportDir);
  platform::raiseOpenFileLimit();
  // A reader that went away must not end the rig before it stops its programs.
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  std::unique_ptr<cluster::Coordinator> coordinator;
  if (settings.agents > 0) coordinator = std::make_unique<cluster::Coordinator>(io, settings, plan);
  // The coordinator pointer is null when no agents were asked for.
  auto run = std::make_unique<Run>(io, settings, plan, programs, coordinator.get());
  asio::signal_set interrupts(io, SIGINT, SIGTERM, SIGHUP);
  // One wait reports one signal, so the handler arms the next and a second Ctrl-C also reaches the
  // run. A cancelled wait sets ec and ends the chain.
  std::function<void()> watch = [&] {
    interrupts.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      run->interrupt();
      watch();
    });
  };
  watch();
  std::exception_ptr failure;
  // The loop is stopped explicitly, as other pending work could keep io.run() from returning after
  // the run is over.
  asio::co_spawn(io, run->go(), [&](std::exception_ptr e) {
    failure = e;
    interrupts.cancel();
    io.stop();
  });
  try {
    io.run();
  } catch (...) {
    // Catches what a handler throws out of the loop; an exception from the run's own coroutine
    // arrives through the completion above.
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

  // The facts carry the accounting as a bare pointer, so its owner has to outlive every use below.
  RunFacts facts = run->facts();
  Verdict verdict = judge(facts);
  Plot plot = drawPlot(facts);
  std::string text = summary(facts, verdict);
  // A plot that was not drawn is only a note in the summary; one that could not be written fails
  // the report further down.
  if (plot.notDrawn) text += "            (" + plot.notDrawn.text() + ")\n";
  std::optional<boost::json::array> agents;
  if (coordinator) {
    // The agents' table goes just before the last "result ", or at the end of the text when there
    // is none.
    std::size_t result = text.rfind("result ");
    text.insert(result == std::string::npos ? text.size() : result,
                agentsTable(*coordinator, facts.accounting->latency().percentileMicros(50)));
    agents = agentsJson(*coordinator);
  }
  boost::json::object report = assembleReport(facts, verdict, run->details(), std::move(agents));
  boost::json::array lines;
  // Each line goes in without its newline: "a\nb\n" gives "a" and "b". Text after the last newline
  // would be left out, so the summary has to end with one.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.emplace_back(text.substr(at, end - at));
  }
  report["summary"] = std::move(lines);
  // Printed before the files are written, so the figures are seen even if writing fails.
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  // A report folder that lacks a file, or holds one cut short, is no report.
  platform::Error written = writeReportFiles(settings.reportDir, text, report);
  // The first failure is the one reported, and the JUnit file is written only when nothing before
  // it failed.
  if (!written && plot.unwritten) written = plot.unwritten;
  if (!written && !facts.unwritten.empty()) written = platform::Error(facts.unwritten.front());
  if (!written && !settings.junit.empty()) {
    written = writeFile(settings.junit, junitXml(checkThresholds(facts), verdict.ok, verdict.reasons, facts.seconds));
  }
  if (written) {
    std::cerr << "rig: report not written: " << written.text() << " (in " << settings.reportDir << ")\n";
    return 3;
  }
  if (coordinator && settings.serveReportSeconds > 0) serveReport(settings);
  return verdict.ok ? 0 : 1;
}

}  // namespace rig
