#include "rig/cluster/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "platform/core/limits.hpp"
#include "platform/core/options.hpp"
#include "rig/measure/latency.hpp"
#include "rig/run/staging.hpp"

namespace rig::cluster {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using platform::Error;
using namespace std::chrono_literals;

namespace {

constexpr auto exchangeLimit = 10s;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string millisText(std::int64_t nanos) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(nanos) / 1e6);
  return text;
}

// The address this host sends from towards `host`: what the coordinator's
// table shows for the agent (behind NAT, the inside one).
std::string localAddressTowards(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return "";
  std::string address;
  int fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    char text[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&local), length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      address = text;
    }
  }
  if (fd >= 0) ::close(fd);
  freeaddrinfo(found);
  return address;
}

}  // namespace

Agent::Agent(asio::io_context& io, AgentOptions options) : io_(io), options_(std::move(options)) {}

Agent::~Agent() = default;

asio::awaitable<void> Agent::pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(io_, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Error> Agent::join() {
  auto url = boost::urls::parse_uri(options_.coordinator);
  if (!url)
    co_return Error("--coordinator must be a URL such as http://HOST:7200, not \"" + options_.coordinator + "\"");
  JoinRequest request{options_.name,
                      localAddressTowards(std::string(url->host()), url->has_port() ? std::string(url->port()) : "80"),
                      options_.index};
  std::string body = json::serialize(json::value_from(request));
  auto limit = std::chrono::steady_clock::now() + joinLimit;
  Error last;
  while (std::chrono::steady_clock::now() < limit && !interrupted_) {
    auto [reply, error] = co_await exchange("POST", options_.coordinator + "/join", body, exchangeLimit);
    if (!error && reply.status == 200) {
      boost::system::error_code ec;
      json::value value = json::parse(reply.text, ec);
      if (ec) co_return Error("the coordinator's answer to joining is not JSON");
      co_return tryValueTo(value, assigned_);
    }
    if (!error) co_return Error("the coordinator refused this agent: " + reply.text);
    // Not listening yet: the coordinator may start after its agents.
    last = error;
    co_await pause(1000ms);
  }
  co_return Error("could not join the coordinator within " + std::to_string(joinLimit.count()) + " s: " + last.text());
}

asio::awaitable<Error> Agent::measureClock() {
  std::int64_t t0 = steadyNanos();
  auto [reply, error] = co_await exchange("GET", options_.coordinator + "/clock", "", exchangeLimit);
  std::int64_t t3 = steadyNanos();
  if (error) co_return error;
  if (reply.status != 200) co_return Error("clock exchange refused: " + reply.text);
  boost::system::error_code ec;
  json::value value = json::parse(reply.text, ec);
  const json::object* o = ec ? nullptr : value.if_object();
  if (!o || !o->contains("t1") || !o->contains("t2")) co_return Error("clock exchange answer malformed");
  clock_.add(ClockSample{t0, o->at("t1").to_number<std::int64_t>(ec), o->at("t2").to_number<std::int64_t>(ec), t3});
  co_return Error();
}

std::int64_t Agent::settledOf(std::size_t i) const { return rig::settledOf(accounting_->processes()[i], *clients_[i]); }

asio::awaitable<void> Agent::startClients() {
  accounting_->clientsStarting(Clock::now());
  std::vector<ClientStage> stages;
  for (const Assignment& a : assigned_.processes) stages.push_back({a.streams, a.host, a.port});
  StagingHooks hooks;
  hooks.start = [this, &stages](std::size_t i) -> Process* {
    LineSink onErr = [this, i](std::string_view line, Clock::time_point stamp) {
      accounting_->clientLine(i, line, stamp);
    };
    auto [process, error] =
        Process::start(io_, "client-" + std::to_string(i + 1), clientArgv(options_.client, stages[i]), options_.logDir,
                       {}, std::move(onErr));
    if (error) {
      why_ = "cannot start a client: " + error.text();
      return nullptr;
    }
    clients_.push_back(std::move(process));
    return clients_.back().get();
  };
  hooks.stopping = [this] { return stopAsked_ || lost_ || interrupted_; };
  hooks.waitEnds = hooks.stopping;
  co_await startInStages(stages, *accounting_, std::move(hooks));
}

void Agent::learnStamps(const ReportReply& reply) {
  if (!clock_.known()) return;
  if (!reply.stamps.empty()) boundUsed_ = std::max(boundUsed_, clock_.bound(steadyNanos()));
  accounting_->clockBound((boundUsed_ + 999) / 1000);
  for (const auto& [endpoint, list] : reply.stamps) {
    std::vector<std::int64_t>& known = stamps_[endpoint];
    for (std::int64_t stamp : list) {
      known.push_back(stamp);
      accounting_->published(endpoint, static_cast<std::int64_t>(known.size()), stampHere(stamp, clock_.offset()));
    }
  }
}

AgentReport Agent::figures(bool final) {
  AgentReport r;
  r.index = assigned_.index;
  r.number = ++number_;
  r.final = final;
  r.clockKnown = clock_.known();
  r.offsetNs = clock_.offset();
  r.boundNs = std::max(boundUsed_, clock_.bound(steadyNanos()));
  for (const Assignment& a : assigned_.processes)
    r.stampsKnown[a.endpoint] = static_cast<std::int64_t>(stamps_[a.endpoint].size());
  for (std::size_t i = 0; i < assigned_.processes.size(); ++i) {
    ProcessFigures p;
    p.process = assigned_.processes[i].process;
    p.tally = accounting_->processes()[i];
    if (i < clients_.size()) {
      r.settled += settledOf(i);
      const Process& c = *clients_[i];
      p.ended = c.end().ended;
      p.status = c.end().status;
      p.lastLine = c.lastLine();
      p.lastOutLine = c.lastOutLine();
      p.peakKiB = c.end().peakKiB;
      p.cpuSeconds = c.end().cpuSeconds;
    }
    r.processes.push_back(std::move(p));
  }
  r.deliveries = accounting_->deliveries();
  r.lost = accounting_->lost();
  r.beforeStamp = accounting_->beforeStamp();
  if (!recording_.empty()) unanswered_.push_back(LatencyPart{r.number, std::exchange(recording_, {})});
  r.latency.assign(unanswered_.begin(), unanswered_.end());
  for (std::int64_t micros : accounting_->openTimes()) r.opens.record(micros);
  r.errors = accounting_->errors();
  return r;
}

asio::awaitable<Error> Agent::sendReport(bool final) {
  AgentReport report = figures(final);
  std::string body = json::serialize(json::value_from(report));
  auto [reply, error] = co_await exchange("POST", options_.coordinator + "/report", body, exchangeLimit);
  if (error) co_return error;
  if (reply.status != 200) {
    lost_ = true;
    why_ = "the coordinator refused a report: " + reply.text;
    co_return Error(why_);
  }
  // Answered: the coordinator holds every part this report carried.
  while (!unanswered_.empty() && unanswered_.front().number <= report.number) unanswered_.pop_front();
  boost::system::error_code ec;
  json::value value = json::parse(reply.text, ec);
  ReportReply answer;
  if (Error e = ec ? Error("not JSON") : tryValueTo(value, answer)) co_return e;
  learnStamps(answer);
  if (answer.stop) stopAsked_ = true;
  co_return Error();
}

asio::awaitable<void> Agent::reportLoop() {
  reporting_ = true;
  auto lastAnswer = Clock::now();
  // Beats on while the clients stop, so that the coordinator does not take
  // the agent for gone; the last report is the agent's own.
  for (int beat = 1; !lastReport_ && !lost_; ++beat) {
    co_await pause(heartbeat);
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      // A client that died before the stop: its streams end with it.
      Process& c = *clients_[i];
      if (c.reap() && !stopAsked_ && c.finished() && !(c.end().status == 0 && c.lastOutLine() == "done")) {
        accounting_->sever(i);
      }
    }
    if (accounting_) accounting_->settleEvents(Clock::now() - std::chrono::seconds(60));
    // Every other beat: 100 ppm of drift over 2 s is 0.2 ms of bound at most.
    // A failed sample keeps the best one so far, whose bound grows with its age.
    if (beat % 2 == 0) (void)co_await measureClock();
    Error error = co_await sendReport(false);
    if (!error) {
      lastAnswer = Clock::now();
    } else if (!lost_ && Clock::now() - lastAnswer > silenceLimit) {
      lost_ = true;
      why_ = "no answer from the coordinator for " + std::to_string(silenceLimit.count()) + " s: " + error.text();
    }
  }
  reporting_ = false;
}

asio::awaitable<int> Agent::run() {
  if (Error error = co_await join()) {
    say("rig agent: " + error.text());
    co_return 1;
  }
  // Several exchanges at once: the one with the smallest round trip is kept.
  for (int i = 0; i < 5; ++i) (void)co_await measureClock();
  if (!clock_.known()) {
    say("rig agent: no clock exchange with the coordinator succeeded");
    co_return 1;
  }
  std::vector<std::int64_t> streamsOf;
  std::vector<std::size_t> endpointOf;
  std::int64_t streams = 0;
  for (const Assignment& a : assigned_.processes) {
    streamsOf.push_back(a.streams);
    endpointOf.push_back(a.endpoint);
    streams += a.streams;
  }
  const Assignment& first = assigned_.processes.front();
  say("joined as agent " + std::to_string(assigned_.index) + ": streams " + std::to_string(first.firstStream) + "-" +
      std::to_string(first.firstStream + streams - 1) + " in " + std::to_string(streamsOf.size()) +
      " client processes against " + first.host + ":" + std::to_string(first.port) + "; clock offset " +
      millisText(clock_.offset()) + " ms +- " + millisText(clock_.bound(steadyNanos())) + " ms; logs in " +
      options_.logDir);
  accounting_ = std::make_unique<Accounting>(streamsOf, endpointOf, assigned_.events, assigned_.size, Clock::now());
  accounting_->stampsFollow();
  accounting_->onLatency([this](std::size_t event, std::int64_t micros) { recording_[event].record(micros); });

  asio::co_spawn(io_, reportLoop(), asio::detached);
  co_await startClients();
  while (!stopAsked_ && !lost_ && !interrupted_) co_await pause(20ms);

  accounting_->clientsInterrupted();
  std::vector<Process*> running;
  for (auto& c : clients_) running.push_back(c.get());
  co_await stopAll(running, SIGINT, 30s);
  for (std::size_t i = 0; i < clients_.size(); ++i) accounting_->clientClosed(i);
  lastReport_ = true;
  while (reporting_) co_await pause(20ms);

  bool delivered = false;
  for (int attempt = 0; attempt < 5 && !lost_ && !delivered; ++attempt) {
    if (attempt > 0) co_await pause(1000ms);
    delivered = !(co_await sendReport(true));
  }
  bool clientsDone = clients_.size() == assigned_.processes.size();
  for (auto& c : clients_) clientsDone = clientsDone && c->end().status == 0 && c->lastOutLine() == "done";
  if (interrupted_) why_ = "interrupted";
  if (why_.empty() && !delivered) why_ = "the last report did not reach the coordinator";
  if (why_.empty() && !clientsDone)
    why_ = "a client did not end with \"done\" and status 0 (logs in " + options_.logDir + ")";
  say(why_.empty() ? "done" : "rig agent: " + why_);
  co_return why_.empty() ? 0 : 1;
}

int agentMain(int argc, char** argv, const std::string& clientProgram) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  platform::OptionSet options("rig agent");
  auto& coordinator = options.text(
      "coordinator", "", "the coordinator's URL: http://HOST:PORT, the port its --listen gives (7200 by default)");
  auto& name = options.text("name", host, "this agent's name in the report (unique in the run)");
  auto& index = options.integer("index", -1, "the agent index to take (0-based); -1: the next free one");
  auto& logs = options.text("logs", "", "folder for the clients' logs (default: a new one in the temporary folder)");
  std::vector<std::string> args(argv + 1, argv + argc);
  platform::OptionSet::Result parsed = options.parse(args);
  if (parsed.outcome != platform::OptionSet::Outcome::Parsed) {
    std::cerr << parsed.diagnostics;
    return parsed.outcome == platform::OptionSet::Outcome::Help ? 0 : 2;
  }
  if (parsed.consumed < args.size()) {
    std::cerr << "rig agent: unexpected argument \"" << args[parsed.consumed] << "\"\n" << options.usage();
    return 2;
  }
  if (coordinator.empty() || name.empty()) {
    std::cerr << "rig agent: --coordinator URL is needed, and a non-empty --name\n" << options.usage();
    return 2;
  }
  while (!coordinator.empty() && coordinator.back() == '/') coordinator.pop_back();

  AgentOptions o{coordinator, name, index, clientProgram, logs};
  if (o.logDir.empty())
    o.logDir = (fs::temp_directory_path() / ("rig-agent-" + name + "-" + std::to_string(getpid()))).string();
  std::error_code ec;
  fs::create_directories(o.logDir, ec);
  if (ec) {
    std::cerr << "rig agent: cannot make " << o.logDir << ": " << ec.message() << "\n";
    return 1;
  }
  platform::raiseOpenFileLimit();
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  Agent agent(io, o);
  asio::signal_set interrupts(io, SIGINT, SIGTERM, SIGHUP);
  interrupts.async_wait([&](boost::system::error_code e, int) {
    if (!e) agent.interrupt();
  });
  int status = 1;
  asio::co_spawn(io, agent.run(), [&](std::exception_ptr failure, int result) {
    status = failure ? 1 : result;
    if (failure) std::cerr << "rig agent: internal error\n";
    interrupts.cancel();
    io.stop();
  });
  io.run();
  return status;
}

}  // namespace rig::cluster
