/*
 * Runs one host's share of a cluster run: it joins the coordinator over HTTP, estimates the offset
 * between the two clocks, opens the assigned streams and reports figures until it is told to stop.
 * run() sets the order, with reportLoop() beside it as a second coroutine on the same
 * single-threaded loop, so the flags they share (stopAsked_, lost_, lastReport_, reporting_) need
 * no lock. What the coordinator has to say after the join comes in its replies to reports. Streams
 * are held by an engine in this process or by client processes, and figures() brings both into one
 * form of report.
 */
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
#include "rig/cluster/token.hpp"
#include "rig/measure/latency.hpp"
#include "rig/process/kernel_counters.hpp"
#include "rig/process/sampler.hpp"
#include "rig/run/staging.hpp"

namespace rig::cluster {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using platform::Error;
using namespace std::chrono_literals;

namespace {

// Handed to exchange() by call(), so joining, clock samples and reports share one limit.
constexpr auto exchangeLimit = 10s;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Standard output into a pipe or a file is buffered in blocks; without the flush a line could
  // stay unseen until the agent ends.
  std::fflush(stdout);
}

// Three decimals keep whole microseconds: 1234567 ns gives "1.235".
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
  // Connecting a datagram socket sends nothing: the kernel only picks a route and with it the
  // source address, which getsockname() then reads. Whatever fails on the way, the result is an
  // empty string.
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

// "status 502 Bad Gateway: <html>": a refusal's status and its first line,
// cut short, so that an error page of something else is not printed whole.
std::string answerText(const Reply& reply) {
  // With no line feed in the text, find() gives npos and substr() takes all of it.
  std::string line = reply.text.substr(0, reply.text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  std::string status = "status " + std::to_string(reply.status) + (reply.reason.empty() ? "" : " " + reply.reason);
  return line.empty() ? status : status + ": " + line;
}

// EAI_NONAME when the name is known nowhere; 0 when it resolves, or another
// code for a failure that may pass (no answer from the resolver).
int lookUp(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // After a failed lookup `found` is still null and there is no list to free.
  if (found) freeaddrinfo(found);
  return status;
}

}  // namespace

// Accepts http, a host, an optional port and at most "/" as the path. call() forms its URLs by
// appending a path to this text, so a query, a fragment or a longer path would end up in the
// middle of them.
Error checkCoordinatorUrl(const std::string& text) {
  const Error malformed("--coordinator must be a URL such as http://HOST:7200, not \"" + text + "\"");
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return malformed;
  if (url->scheme_id() == boost::urls::scheme::https) {
    return Error("--coordinator: the coordinator speaks plain HTTP: http://, not \"" + text + "\"");
  }
  if (url->scheme_id() != boost::urls::scheme::http || url->encoded_host().empty() || url->has_userinfo() ||
      url->has_query() || url->has_fragment() || (!url->encoded_path().empty() && url->encoded_path() != "/")) {
    return malformed;
  }
  // port_number() is 0 for an empty port and for one that does not fit 16 bits, such as 99999.
  // Comparing the text with the number also refuses leading zeros: "07200" is not "7200".
  if (url->has_port() && (url->port_number() == 0 || url->port() != std::to_string(url->port_number()))) {
    return malformed;
  }
  return Error();
}

// A null index, which getenv() gives for an unset variable, counts like an empty one. Host "node"
// with index "3" gives "node-3", so pods of one job that share a host name still differ.
std::string defaultAgentName(const std::string& host, const char* completionIndex) {
  if (completionIndex && *completionIndex) return host + "-" + completionIndex;
  return host;
}

Agent::Agent(asio::io_context& io, AgentOptions options) : io_(io), options_(std::move(options)) {}

asio::awaitable<std::pair<Reply, Error>> Agent::call(std::string method, std::string path, std::string body) {
  platform::HeaderSet header;
  // Signed before `method` and `body` are moved away below. The signature covers the path alone,
  // not the coordinator's URL before it, so it does not depend on the host name by which the
  // coordinator is reached.
  header.set(signatureField, sign(options_.token, method, path, body));
  co_return co_await exchange(std::move(method), options_.coordinator + path, std::move(body), exchangeLimit,
                              std::move(header));
}

Agent::~Agent() = default;

// Suspends the calling coroutine only; the loop goes on serving the others, which the waits in
// run() and startClients() rely on.
asio::awaitable<void> Agent::pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(io_, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Tries about once a second until an answer settles it, joinWait is over or the agent is
// interrupted. The time is tested between attempts, so one already under way can run past the
// limit. The URL is parsed here without a test of the result: it must have passed
// checkCoordinatorUrl(), as agentMain() sees to.
asio::awaitable<Error> Agent::join() {
  auto url = boost::urls::parse_uri(options_.coordinator);
  std::string host(url->host());
  std::string port = url->has_port() ? std::string(url->port()) : "80";
  JoinRequest request{options_.name, localAddressTowards(host, port), options_.index};
  std::string body = json::serialize(json::value_from(request));
  auto start = std::chrono::steady_clock::now();
  auto limit = start + options_.joinWait;
  auto note = start + joinNote;
  std::string last;
  while (std::chrono::steady_clock::now() < limit && !interrupted_) {
    // Looked up apart from the exchange, so that a name known nowhere can be told from a
    // coordinator that is not listening yet. The first ends the join unless retryUnknownHost is
    // set; the second is tried again.
    int lookedUp = lookUp(host, port);
    if (lookedUp == EAI_NONAME && !options_.retryUnknownHost) {
      co_return Error("the coordinator's host \"" + host + "\" is not known (" + gai_strerror(lookedUp) +
                      "): check --coordinator");
    }
    auto [reply, error] = co_await call("POST", "/join", body);
    if (!error && reply.status == 200) {
      boost::system::error_code ec;
      json::value value = json::parse(reply.text, ec);
      if (ec) co_return Error("the coordinator's answer to joining is not JSON: " + answerText(reply));
      co_return tryValueTo(value, assigned_);
    }
    // A name already taken gets a message of its own, since the user can cure it with --name;
    // trying again with the same name would not help.
    if (!error && reply.status == 409 && reply.text.find("already joined") != std::string::npos) {
      co_return Error("the coordinator refused this agent: " + reply.text +
                      "; give each agent a name of its own with --name");
    }
    // A proxy or a load balancer in front of a coordinator that is not up
    // yet answers 502-504; any other answer is final.
    if (!error && (reply.status < 502 || reply.status > 504)) {
      co_return Error("the coordinator refused this agent: " + answerText(reply));
    }
    // Not listening yet: the coordinator may start after its agents.
    last = error ? error.text() : answerText(reply);
    // The resolver's verdict says more than the exchange's own error, so it replaces it in the
    // text shown.
    if (lookedUp == EAI_NONAME) last = "the host \"" + host + "\" is not known yet";
    if (std::chrono::steady_clock::now() >= note) {
      auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      say("rig agent: not joined after " + std::to_string(waited.count()) + " s of --join-wait " +
          std::to_string(options_.joinWait.count()) + ": " + last);
      // Counted on from the planned moment, not from now, so the notes stay due at multiples of
      // joinNote after the start however long an attempt took.
      note += joinNote;
    }
    co_await pause(1000ms);
  }
  co_return Error("could not join the coordinator within " + std::to_string(options_.joinWait.count()) + " s: " + last);
}

// One exchange for the clock estimate: t0 and t3 are this host's clock just before and after it,
// t1 and t2 come from the coordinator's answer. t3 is read before the answer is parsed, so that
// parsing does not lengthen the measured round trip.
asio::awaitable<Error> Agent::measureClock() {
  std::int64_t t0 = steadyNanos();
  auto [reply, error] = co_await call("GET", "/clock", "");
  std::int64_t t3 = steadyNanos();
  if (error) co_return error;
  if (reply.status != 200) co_return Error("clock exchange refused: " + reply.text);
  boost::system::error_code ec;
  json::value value = json::parse(reply.text, ec);
  // if_object() gives null for JSON of another type, so one null test covers both an unreadable
  // answer and one that is no object.
  const json::object* o = ec ? nullptr : value.if_object();
  if (!o || !o->contains("t1") || !o->contains("t2")) co_return Error("clock exchange answer malformed");
  clock_.add(ClockSample{t0, o->at("t1").to_number<std::int64_t>(ec), o->at("t2").to_number<std::int64_t>(ec), t3});
  co_return Error();
}

// "h:7000" or "h:7300, h:7301": each address its streams are against, once.
std::string Agent::targetsText() const {
  // A searched vector keeps the order of the assignment, which a set would lose.
  std::vector<std::string> seen;
  for (const Assignment& a : assigned_.processes) {
    std::string where = a.host + ":" + std::to_string(a.port);
    if (std::find(seen.begin(), seen.end(), where) == seen.end()) seen.push_back(where);
  }
  std::string out;
  for (const std::string& where : seen) out += (out.empty() ? "" : ", ") + where;
  return out;
}

// Position i stands for the same process in the accounting and in clients_, so i must be below
// clients_.size(). The rig:: prefix is needed: inside the class the plain name finds this member.
std::int64_t Agent::settledOf(std::size_t i) const { return rig::settledOf(accounting_->processes()[i], *clients_[i]); }

namespace {

// What a client process of the assignment asks for: the same GET.
std::string urlOf(const Assignment& a) {
  // The path replaces the last "/stream" and all that follows it: with path "poll", ".../stream"
  // becomes ".../poll". A URL without "/stream" would make replace() throw, so this depends on the
  // form streamUrl() gives.
  std::string url = engine::streamUrl(a.host, a.port);
  if (!a.path.empty()) url.replace(url.rfind("/stream"), std::string::npos, "/" + a.path);
  return url;
}

}  // namespace

// Makes one group for each assigned process, in the same order, so that figures() can use a
// process's index for its group.
void Agent::startEngine() {
  engine::Plan plan;
  for (const Assignment& a : assigned_.processes) {
    plan.groups.push_back({urlOf(a), a.streams, a.endpoint, a.channel});
    // Endpoints are numbered from 0, so the count must be at least the highest number plus one:
    // endpoints 0 and 2 need 3.
    plan.endpoints = std::max(plan.endpoints, a.endpoint + 1);
  }
  plan.channels = assigned_.channels;
  plan.openRate = assigned_.openRate;
  plan.churn = assigned_.churn > 0;
  plan.longPoll = assigned_.longPoll;
  plan.perGroup = assigned_.perTarget;
  plan.events = assigned_.events;
  plan.size = assigned_.size;
  plan.threads = engine::usableCores();
  // Publish stamps reach the agent in replies to its reports, often after the events themselves;
  // learnStamps() passes them on to the engine.
  plan.stampsFollow = true;
  // Gathers in recording_, by event, until figures() takes it for the next report.
  engineFeed_.onLatency([this](std::size_t event, const Histogram& h) { recording_[event].add(h); });
  engine_ = std::make_unique<engine::Engine>(std::move(plan));
  engine_->start();
}

// Probes beside the clients, as on one host: spread over the clients'
// targets, probe p where client process p mod N connects.
void Agent::startProbes() {
  engine::Plan plan;
  // No more groups than probes, so that no group is left empty: 3 probes over 5 processes make 3
  // groups.
  auto groups = std::min<std::size_t>(assigned_.processes.size(), static_cast<std::size_t>(assigned_.probes));
  auto total = static_cast<std::int64_t>(groups);
  for (std::size_t i = 0; i < groups; ++i) {
    const Assignment& a = assigned_.processes[i];
    // The first groups take the remainder, one probe each: 10 probes over 4 groups give 3, 3, 2
    // and 2, which add up to 10 again.
    std::int64_t share = assigned_.probes / total + (static_cast<std::int64_t>(i) < assigned_.probes % total ? 1 : 0);
    plan.groups.push_back({urlOf(a), share, a.endpoint, a.channel});
    plan.endpoints = std::max(plan.endpoints, a.endpoint + 1);
  }
  plan.channels = assigned_.channels;
  plan.events = assigned_.events;
  plan.size = assigned_.size;
  plan.threads = 1;
  plan.stampsFollow = true;
  probeFigures_.streams = assigned_.probes;
  probes_ = std::make_unique<engine::Engine>(std::move(plan));
  // Starts with an allowance of 0; startClients() raises it with allow() as the clients start.
  probes_->start(0);
}

void Agent::takeProbeFacts() {
  // Probes run only beside client processes, and only when some were assigned; with the native
  // load probes_ stays null.
  if (!probes_) return;
  probeFigures_.take(probes_->collect());
}

asio::awaitable<void> Agent::startClients() {
  if (assigned_.load == "native") {
    // Paced, the agents begin together, when the coordinator says.
    while (assigned_.openRate > 0 && openAt_ == 0 && !stopAsked_ && !lost_ && !interrupted_) co_await pause(20ms);
    if (openAt_ != 0) {
      // openAt_ is a moment on the coordinator's clock, and stampHere() turns it into this host's
      // by the offset measured so far.
      asio::steady_timer timer(io_, stampHere(openAt_, clock_.offset()));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Tested again because a stop, a loss or an interrupt can arrive during the wait for the
    // opening moment, which none of them cuts short.
    if (stopAsked_ || lost_ || interrupted_) co_return;
    accounting_->clientsStarting(Clock::now());
    startEngine();
    co_return;
  }
  accounting_->clientsStarting(Clock::now());
  std::vector<ClientStage> stages;
  for (const Assignment& a : assigned_.processes) stages.push_back({a.streams, a.host, a.port, a.path});
  // Before the first client starts, since the start hook below raises the allowance of probes_
  // with each client.
  if (assigned_.probes > 0) startProbes();
  StagingHooks hooks;
  // `stages` is captured by reference: it lives in this coroutine's frame, which stays until
  // startInStages() has finished. After a failed start the hook returns null and leaves why_ set,
  // with which run() ends in status 1.
  hooks.start = [this, &stages](std::size_t i) -> Process* {
    LineSink onErr = [this, i](std::string_view line, Clock::time_point stamp) {
      accounting_->clientEntry(i, line, stamp);
    };
    // The two tests below cover "errors" and "none"; another value of `logs` leaves the default
    // keeping in force.
    LogKeeping keeping;
    if (assigned_.logs == "errors") keeping = LogKeeping{LogKeeping::Mode::Sample, 64 * 1024, isClientErrorLine};
    if (assigned_.logs == "none") keeping.mode = LogKeeping::Mode::None;
    auto [process, error] =
        Process::start(io_, "client-" + std::to_string(i + 1), clientArgv(options_.client, stages[i]), options_.logDir,
                       {}, std::move(onErr), std::move(keeping), Framing::Entries);
    if (error) {
      why_ = "cannot start a client: " + error.text();
      return nullptr;
    }
    // The position in clients_ serves as the process index in figures() and reportLoop(), so
    // clients must be added in the order of the assignment.
    clients_.push_back(std::move(process));
    // Each client's share of the probes opens with it, as on one host.
    if (probes_) {
      // The allowance follows the streams of clients 0 to i. With 8 probes, clients of 100, 100
      // and 200 streams and 400 requested, it goes to 2, 4 and 8. The lower bound of 1 on
      // `requested` keeps the division from being by zero.
      std::int64_t before = 0;
      for (std::size_t k = 0; k <= i; ++k) before += stages[k].streams;
      std::int64_t requested = std::max<std::int64_t>(1, accounting_->requested());
      probes_->allow(static_cast<std::uint64_t>(assigned_.probes * before / requested));
    }
    return clients_.back().get();
  };
  hooks.stopping = [this] { return stopAsked_ || lost_ || interrupted_; };
  hooks.waitEnds = hooks.stopping;
  co_await startInStages(stages, *accounting_, std::move(hooks));
  // Staging is over, so the limit goes, whatever the shares above came to.
  if (probes_) probes_->allow(UINT64_MAX);
}

void Agent::learnStamps(const ReportReply& reply) {
  accounting_->publishedByRun(reply.published);
  // Without an offset the coordinator's stamps cannot be placed on this host's clock.
  if (!clock_.known()) return;
  // Read once, when the first stamps arrive: a middle reading between `before` and `after` that
  // shows where publishing had begun.
  if (!reply.stamps.empty() && kernel_.published.empty()) kernel_.published = readKernelCounters();
  // Keeps the widest bound under which any stamp was converted, so that the error stated covers
  // the worst of them and not just the latest.
  if (!reply.stamps.empty()) boundUsed_ = std::max(boundUsed_, clock_.bound(steadyNanos()));
  // Nanoseconds to microseconds, rounded up so that the bound is not understated: 1000 gives 1,
  // 1001 gives 2.
  accounting_->clockBound((boundUsed_ + 999) / 1000);
  for (const auto& [endpoint, list] : reply.stamps) {
    std::vector<std::int64_t>& known = stamps_[endpoint];
    for (std::int64_t stamp : list) {
      known.push_back(stamp);
      // An event's number is its place in the endpoint's list, counted from 1: with 3 stamps
      // known, the next is event 4. The lists must therefore arrive in order, without gaps or
      // repeats; figures() tells the coordinator how many are held.
      auto seq = static_cast<std::int64_t>(known.size());
      // Converted with the offset of this moment. A better clock sample later does not move stamps
      // already handed over.
      accounting_->published(endpoint, seq, stampHere(stamp, clock_.offset()));
      if (engine_) engine_->published(endpoint, seq, stampHere(stamp, clock_.offset()));
      if (probes_) probes_->published(endpoint, seq, stampHere(stamp, clock_.offset()));
    }
  }
  // Churn and the reconnect storm are for the engine alone; client processes take no part in them.
  if (!engine_) return;
  // Replies carry the present state each time, and the engine is told only of a change. A rate of
  // 0 turns churn off.
  if (reply.churn != churning_) {
    churning_ = reply.churn;
    engine_->churn(churning_ ? assigned_.churn : 0);
  }
  if (reply.reconnectAt != 0 && !reconnectDue_) {
    // Later replies may repeat the moment; the flag keeps them from starting a second timer for
    // it.
    reconnectDue_ = true;
    asio::co_spawn(io_, reconnectAt(reply.reconnectAt), asio::detached);
  }
}

// The storm at the coordinator's moment, on this clock: every agent's at once.
asio::awaitable<void> Agent::reconnectAt(std::int64_t coordinatorNanos) {
  asio::steady_timer timer(io_, stampHere(coordinatorNanos, clock_.offset()));
  co_await timer.async_wait(asio::use_awaitable);
  // The run may have ended while the timer ran, so the engine is looked at again before it is
  // used.
  if (engine_ && !engineStopped_ && !stopAsked_) engine_->reconnect();
}

// Builds a report from the totals so far, not from what is new since the last one; the exception
// is latency, which goes in numbered parts. It has side effects: it uses up a report number and
// empties recording_, so a call is meant to be followed by sending.
AgentReport Agent::figures(bool final) {
  // The engine's figures go into the accounting first, since most of what follows is read from
  // there.
  if (engine_) engineFeed_.take(*engine_, *accounting_);
  takeProbeFacts();
  std::vector<Accounting::TargetFigures> perProcess = accounting_->targetFigures();
  AgentReport r;
  r.index = assigned_.index;
  r.number = ++number_;
  r.final = final;
  r.clockKnown = clock_.known();
  r.offsetNs = clock_.offset();
  // The wider of the bound that stamps were converted with and the one that holds now, which grows
  // as the best sample ages.
  r.boundNs = std::max(boundUsed_, clock_.bound(steadyNanos()));
  // Processes that share an endpoint write the same count, so the repetition does no harm.
  for (const Assignment& a : assigned_.processes)
    r.stampsKnown[a.endpoint] = static_cast<std::int64_t>(stamps_[a.endpoint].size());
  for (std::size_t i = 0; i < assigned_.processes.size(); ++i) {
    ProcessFigures p;
    p.process = assigned_.processes[i].process;
    p.tally = accounting_->processes()[i];
    if (i < perProcess.size()) {
      p.received = perProcess[i].received;
      perProcess[i].latency.forEach([&](std::int64_t micros, std::uint64_t n) { p.latency.record(micros, n); });
    }
    // A process whose client has not started, with no engine either, matches neither branch and
    // keeps the default values for its end.
    if (i < clients_.size()) {
      r.settled += settledOf(i);
      const Process& c = *clients_[i];
      p.ended = c.end().ended;
      p.status = c.end().status;
      p.lastLine = c.lastLine();
      p.lastOutLine = c.lastOutLine();
      p.peakKiB = c.end().peakKiB;
      p.cpuSeconds = c.end().cpuSeconds;
    } else if (engine_) {
      // A stream of the engine is settled once it has either opened or failed.
      r.settled += p.tally.opened + p.tally.failed;
      p.ended = engineStopped_;
      p.status = 0;
      // Status 0 and "done" are what a client process leaves at a clean end; the engine's groups
      // are reported in the same form.
      p.lastOutLine = "done";
      // The engine's threads serve every group: the first carries their CPU and memory.
      if (i == 0) {
        p.peakKiB = readPeakKiB(getpid()).value_or(0);
        p.cpuSeconds = engine_->cpuSeconds();
      }
    }
    r.processes.push_back(std::move(p));
  }
  r.deliveries = accounting_->deliveries();
  r.lost = accounting_->lost();
  r.lostDied = accounting_->lostDied();
  r.inFlight = accounting_->inFlightAtChange();
  r.betweenPolls = accounting_->betweenPolls();
  if (engine_) {
    r.changes = engine_->changes();
    if (auto back = engine_->backAfter()) r.backAfterNs = back->count();
  }
  r.probes = ProbeReport{probeFigures_.streams, probeFigures_.opened, probeFigures_.received,
                         probeFigures_.kernelStamped, probeFigures_.latency};
  r.skipped = accounting_->skipped();
  r.beforeStamp = accounting_->beforeStamp();
  // Latency since the last report becomes a part under this report's number, and recording_ starts
  // again empty.
  if (!recording_.empty()) unanswered_.push_back(LatencyPart{r.number, std::exchange(recording_, {})});
  // Parts are sent again until a report is answered. If report 4 gets no answer, report 5 carries
  // parts 4 and 5, and the numbers let the receiver tell a part it already has.
  r.latency.assign(unanswered_.begin(), unanswered_.end());
  for (std::int64_t micros : accounting_->openTimes()) r.opens.record(micros);
  r.errors = accounting_->errors();
  kernel_.after = readKernelCounters();
  r.kernel = kernel_;
  return r;
}

// A failed exchange returns its error and changes no flag, so the caller may try again. An answer
// other than 200 is final: it sets lost_, which ends the loops that wait for the coordinator.
asio::awaitable<Error> Agent::sendReport(bool final) {
  AgentReport report = figures(final);
  std::string body = json::serialize(json::value_from(report));
  auto [reply, error] = co_await call("POST", "/report", body);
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
  // Set here and not cleared by a later reply without it: a stop once asked stands. The opening
  // moment below likewise keeps its value when a reply carries 0.
  if (answer.stop) stopAsked_ = true;
  if (answer.openAt != 0) openAt_ = answer.openAt;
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
      // Once a stop is asked, a client's end is expected, and one that left "done" and status 0
      // finished by itself. Neither counts as a death.
      if (c.reap() && !stopAsked_ && c.finished() && !(c.end().status == 0 && c.lastOutLine() == "done")) {
        accounting_->sever(i, Cut::ProcessDied);
      }
    }
    if (accounting_) accounting_->settleEvents(Clock::now() - std::chrono::seconds(60));
    // Every other beat: 100 ppm of drift over 2 s is 0.2 ms of bound at most.
    // A failed sample keeps the best one so far, whose bound grows with its age.
    if (beat % 2 == 0) (void)co_await measureClock();
    Error error = co_await sendReport(false);
    if (!error) {
      // Silence is counted from the last report that went through. A refusal has already set lost_
      // and why_ in sendReport(), and the test of lost_ below keeps that reason from being
      // overwritten.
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
  // The starting point for the kernel's counters, read before any stream is opened.
  kernel_.before = readKernelCounters();
  // Several exchanges at once: the one with the smallest round trip is kept.
  for (int i = 0; i < 5; ++i) (void)co_await measureClock();
  // A single good sample is enough to go on. With none, neither publish stamps nor the opening
  // moment could be converted.
  if (!clock_.known()) {
    say("rig agent: no clock exchange with the coordinator succeeded");
    co_return 1;
  }
  // Both lists run parallel to assigned_.processes, so that one index means the same process in
  // all of them.
  std::vector<std::int64_t> streamsOf;
  std::vector<std::size_t> endpointOf;
  std::int64_t streams = 0;
  for (const Assignment& a : assigned_.processes) {
    streamsOf.push_back(a.streams);
    endpointOf.push_back(a.endpoint);
    streams += a.streams;
  }
  // Relies on an assignment that holds at least one process.
  const Assignment& first = assigned_.processes.front();
  // Under --load native no client process runs: the engine holds the streams in groups of the plan's processes.
  std::string heldBy = assigned_.load == "native" ? " held by its engine in " + std::to_string(streamsOf.size()) +
                                                        (streamsOf.size() == 1 ? " group" : " groups")
                                                  : " in " + std::to_string(streamsOf.size()) + " client processes";
  // The range takes the processes' streams as consecutive from the first: firstStream 101 with 50
  // streams in all prints 101-150.
  say("joined as agent " + std::to_string(assigned_.index) + ": streams " + std::to_string(first.firstStream) + "-" +
      std::to_string(first.firstStream + streams - 1) + heldBy + " against " + targetsText() + "; clock offset " +
      millisText(clock_.offset()) + " ms +- " + millisText(clock_.bound(steadyNanos())) + " ms; logs in " +
      options_.logDir);
  // Must exist before reportLoop() and startClients() begin, as figures() and the clients' line
  // handlers use it without a test.
  accounting_ = std::make_unique<Accounting>(streamsOf, endpointOf, assigned_.events, assigned_.size, Clock::now());
  accounting_->stampsFollow();
  if (assigned_.channels.count > 0) {
    std::vector<std::size_t> channelOf;
    for (const Assignment& a : assigned_.processes) channelOf.push_back(a.channel);
    accounting_->spreadOver(assigned_.channels, std::move(channelOf));
  }
  // The figures of an intermediary's client processes go with the first of
  // them, which the coordinator adds to that intermediary's: one histogram an
  // intermediary, not one for each channel's share of it.
  if (assigned_.perTarget) {
    // Maps each process to the first one with the same host and port: targets A, B, A give 0, 1,
    // 0. The name hides the assignment called `first` above.
    std::vector<std::size_t> first(assigned_.processes.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      const Assignment& a = assigned_.processes[i];
      first[i] = i;
      for (std::size_t j = 0; j < i; ++j) {
        const Assignment& b = assigned_.processes[j];
        if (b.host == a.host && b.port == a.port) {
          first[i] = j;
          break;
        }
      }
    }
    accounting_->byTarget(std::move(first), assigned_.processes.size());
  }
  // Latencies timed by the accounting go into the same recording_ as those of the engine, one
  // value at a time instead of as histograms.
  accounting_->onLatency([this](std::size_t event, std::int64_t micros) { recording_[event].record(micros); });

  // Spawned before startClients(), which may wait for an opening moment that only the reply to a
  // report can bring; in the other order a paced run would not begin.
  asio::co_spawn(io_, reportLoop(), asio::detached);
  co_await startClients();
  while (!stopAsked_ && !lost_ && !interrupted_) co_await pause(20ms);

  // The accounting and the engine hear of the end before anything is stopped, so that streams cut
  // by the stop can be told from those that broke during the run.
  accounting_->clientsInterrupted();
  if (engine_) {
    engine_->interrupted();
    engine_->churn(0);
    engine_->stop(30s);
    // From here figures() reports the groups as ended, and a reconnectAt() still waiting leaves
    // the engine alone.
    engineStopped_ = true;
  }
  if (probes_) probes_->stop(30s);
  // Borrowed pointers; clients_ goes on owning the processes, whose end states are still read
  // below.
  std::vector<Process*> running;
  for (auto& c : clients_) running.push_back(c.get());
  co_await stopAll(running, SIGINT, 30s);
  // Ends reportLoop() after the beat it is in. Waiting for reporting_ to fall keeps two reports
  // from being under way at once and gives the final one the highest number.
  lastReport_ = true;
  while (reporting_) co_await pause(20ms);

  bool delivered = false;
  // Up to five attempts, a second apart. Each builds a new report with a new number, which carries
  // the latency parts of the unanswered ones too. A refusal sets lost_ and ends the attempts.
  for (int attempt = 0; attempt < 5 && !lost_ && !delivered; ++attempt) {
    if (attempt > 0) co_await pause(1000ms);
    delivered = !(co_await sendReport(true));
  }
  // The engine has no client processes, so the loop below finds nothing to test. Otherwise fewer
  // clients than assigned means that not all were started.
  bool clientsDone = engine_ || clients_.size() == assigned_.processes.size();
  for (auto& c : clients_) clientsDone = clientsDone && c->end().status == 0 && c->lastOutLine() == "done";
  // Kept for agentMain(), which leaves the logs folder in place when it is set.
  clientFailed_ = !clientsDone;
  // An interrupt overrides any other reason. After it, a reason set during the run stands, then an
  // undelivered report, then a client's bad end; status 0 needs all of them absent.
  if (interrupted_) why_ = "interrupted";
  if (why_.empty() && !delivered) why_ = "the last report did not reach the coordinator";
  if (why_.empty() && !clientsDone)
    why_ = "a client did not end with \"done\" and status 0 (logs in " + options_.logDir + ")";
  say(why_.empty() ? "done" : "rig agent: " + why_);
  co_return why_.empty() ? 0 : 1;
}

int agentMain(int argc, char** argv, const std::string& clientProgram) {
  char host[256] = {};
  // One byte less than the zeroed array, so the name ends in a null even where it had to be cut.
  gethostname(host, sizeof host - 1);
  platform::OptionSet options("rig agent");
  auto& coordinator = options.text(
      "coordinator", "", "the coordinator's URL: http://HOST:PORT, the port its --listen gives (7200 by default)");
  auto& name = options.text("name", defaultAgentName(host, std::getenv("JOB_COMPLETION_INDEX")),
                            "this agent's name in the report (unique in the run; default: the host name, and the "
                            "pod's JOB_COMPLETION_INDEX where set)");
  auto& index = options.integer("index", -1, "the agent index to take (0-based); -1: the next free one");
  auto& logs = options.text("logs", "",
                            "folder for the clients' logs (default: a new one in the temporary folder, removed at the "
                            "end unless a client failed or --keep-logs is on)");
  auto& keepLogs = options.text("keep-logs", "off", "on: the default logs folder stays after the run");
  auto& tokenFile = options.text(
      "token-file", "",
      std::string("file whose first line is the run token (default: the environment's ") + tokenVariable + ")");
  auto& joinWait = options.integer(
      "join-wait", 120, "seconds to keep trying to join the coordinator (as long as its --agent-wait, or longer)",
      [](std::int64_t n) { return n >= 1 ? Error() : Error("must be 1 or more"); });
  auto& retryUnknownHost = options.text("retry-unknown-host", "off",
                                        "on: a coordinator's host name that does not resolve yet is tried again "
                                        "(a Kubernetes Service's); off: it ends the agent at once");
  std::vector<std::string> args(argv + 1, argv + argc);
  platform::OptionSet::Result parsed = options.parse(args);
  // Exit status 2 stands for wrong usage throughout this function, 1 for a failure at work, 0 for
  // success or a request for help.
  if (parsed.outcome != platform::OptionSet::Outcome::Parsed) {
    std::cerr << parsed.diagnostics;
    return parsed.outcome == platform::OptionSet::Outcome::Help ? 0 : 2;
  }
  // Arguments the parser did not take are refused, so that a stray word does not go unnoticed.
  if (parsed.consumed < args.size()) {
    std::cerr << "rig agent: unexpected argument \"" << args[parsed.consumed] << "\"\n" << options.usage();
    return 2;
  }
  if (coordinator.empty() || name.empty()) {
    std::cerr << "rig agent: --coordinator URL is needed, and a non-empty --name\n" << options.usage();
    return 2;
  }
  if (Error error = checkCoordinatorUrl(coordinator)) {
    std::cerr << "rig agent: " << error.text() << "\n";
    return 2;
  }
  for (const std::string* flag : {&retryUnknownHost, &keepLogs}) {
    if (*flag != "on" && *flag != "off") {
      std::cerr << "rig agent: --" << (flag == &keepLogs ? "keep-logs" : "retry-unknown-host")
                << " must be on or off\n";
      return 2;
    }
  }
  // An empty token counts as none, since call() signs each request with it.
  auto [token, tokenError] = readToken(tokenFile);
  if (tokenError || token.empty()) {
    std::cerr << "rig agent: " << (tokenError ? tokenError.text() : "no run token")
              << ": the coordinator's, in the environment's " << tokenVariable << " or a --token-file\n";
    return 2;
  }
  while (!coordinator.empty() && coordinator.back() == '/') coordinator.pop_back();

  AgentOptions o{
      coordinator, name, index, clientProgram, logs, std::chrono::seconds(joinWait), retryUnknownHost == "on", token};
  // Remembered before logDir is filled in, since only a folder the agent named itself may be
  // removed at the end. The process id in that name keeps agents of one host apart.
  bool ownFolder = o.logDir.empty();
  if (ownFolder)
    o.logDir = (fs::temp_directory_path() / ("rig-agent-" + name + "-" + std::to_string(getpid()))).string();
  std::error_code ec;
  fs::create_directories(o.logDir, ec);
  if (ec) {
    std::cerr << "rig agent: cannot make " << o.logDir << ": " << ec.message() << "\n";
    return 1;
  }
  // Before any stream is opened, as each connection held in this process takes a file descriptor.
  platform::raiseOpenFileLimit();
  // A write to a connection or pipe closed at the other end then fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  asio::io_context io(1);
  // The options are copied, as the folder in `o` is still needed after the run.
  Agent agent(io, o);
  asio::signal_set interrupts(io, SIGINT, SIGTERM, SIGHUP);
  // The wait is not renewed: the first signal asks for an orderly end, and further ones have no
  // more effect while the set holds them. An error here means the wait was cancelled when run()
  // ended, which is no interrupt.
  interrupts.async_wait([&](boost::system::error_code e, int) {
    if (!e) agent.interrupt();
  });
  int status = 1;
  // Receives run()'s result or an exception that escaped it, which becomes status 1.
  asio::co_spawn(io, agent.run(), [&](std::exception_ptr failure, int result) {
    status = failure ? 1 : result;
    if (failure) std::cerr << "rig agent: internal error\n";
    interrupts.cancel();
    // Detached coroutines, such as a reconnectAt() whose moment has not come, may still have
    // timers pending, which would keep io.run() from returning.
    io.stop();
  });
  io.run();
  // A failed client's logs are what its error line points to; anything
  // else in a folder of the agent's own is of no use once it ends.
  if (ownFolder && keepLogs == "off" && !agent.clientFailed()) fs::remove_all(o.logDir, ec);
  return status;
}

}  // namespace rig::cluster
