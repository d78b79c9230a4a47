/*
 * Hands the streams of a planned run out to agents over HTTP and merges the figures they send back
 * into one accounting. The constructor cuts the plan into one slot per agent and sets up three
 * paths: /join fills a slot, /clock gives two stamps for the offset, and /report takes in an
 * agent's running totals and answers with what it must do next. gather() opens the port and waits
 * for the slots to fill; published() records send stamps that later report answers pass on;
 * takeFailures() is also where silence is noticed during the run; stop() waits for the last
 * reports and then closes the port. Handlers and calls share agents_, stamps_ and the failure
 * lists with no lock, so they must not run at the same time.
 */
#include "rig/cluster/coordinator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <cmath>

#include "platform/http/server.hpp"
#include "platform/http/server/plain_response.hpp"
#include "platform/io/read_all.hpp"
#include "rig/cluster/clock.hpp"
#include "rig/cluster/token.hpp"
#include "rig/measure/latency.hpp"

namespace rig::cluster {

namespace asio = boost::asio;
namespace json = boost::json;
namespace http = platform::http;
using platform::Error;
using namespace std::chrono_literals;

namespace {

// 67,108,864 bytes; the error text in readBody names the same limit in words, so the two change
// together.
constexpr std::size_t bodyLimit = 64 << 20;
// Agents report every second: two of them before paced openings begin.
constexpr std::chrono::nanoseconds openLead = 2500ms;
// The agents' port is open to the network: a caller gets as long for a
// request as gripd's ports give, and an agent's report more than enough.
const http::ConnectionLimits agentLimits{10s, 30s};
// Used as the 401 answer, in the log line and in the closing count, so it has to read well after a
// colon.
constexpr const char* refusal = "not signed with this run's token (RIG_TOKEN or --token-file)";
// Refusals logged one by one before they are only counted.
constexpr std::uint64_t refusalsLogged = 10;

// The body or an error, which callers must check first: a body over the limit comes back as an
// empty string, not cut short.
asio::awaitable<std::pair<std::string, Error>> readBody(http::Request& r) {
  platform::WholeBody whole = co_await platform::readAll(*r.body, bodyLimit);
  if (whole.tooLong) co_return std::pair{std::string(), Error("request body above 64 MiB")};
  co_return std::pair{std::move(whole.bytes), whole.error};
}

// The JSON body as T, or an error for the caller.
template <typename T>
std::pair<T, Error> parseMessage(const std::string& body) {
  // Returned with the error too, so its fields mean something only when the error is empty.
  T message;
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec) return {std::move(message), Error("not JSON: " + ec.message())};
  Error error = tryValueTo(value, message);
  return {std::move(message), error};
}

// Lets join() and report() stay free of HTTP: they return a status and a text, which goes out as
// JSON for 200 and as a plain-text reason for anything else.
asio::awaitable<void> answer(http::ResponseWriter& w, std::pair<int, std::string> reply) {
  if (reply.first != 200) {
    co_await http::writePlainText(w, reply.first, reply.second);
    co_return;
  }
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  // The answer's last write: an agent that went away asks again.
  (void)co_await w.write(reply.second);
}

// The host of a Host value: "[::1]:7200" -> "::1", "h:7200" -> "h".
std::string hostOf(std::string_view hostPort) {
  // The brackets keep an IPv6 address's own colons from being taken for the port's. Without a
  // closing bracket the rest is used: "[::1" gives "::1".
  if (!hostPort.empty() && hostPort.front() == '[') {
    std::size_t close = hostPort.find(']');
    return std::string(hostPort.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(hostPort.substr(0, hostPort.find(':')));
}

}  // namespace

// Agents get consecutive runs of processes, and the streams that go with them. With processesOf
// {2, 1} and streamsOf {100, 100, 50}, agent 0 has processes 0-1 and streams 0-199, agent 1 has
// process 2 and streams 200-249. The arguments have been moved from, so the body reads the
// members.
Coordinator::Coordinator(asio::io_context& io, Settings settings, Plan plan)
    : io_(io), settings_(std::move(settings)), plan_(std::move(plan)) {
  std::size_t process = 0;
  std::int64_t stream = 0;
  for (std::size_t a = 0; a < plan_.processesOf.size(); ++a) {
    AgentState agent;
    agent.index = static_cast<std::int64_t>(a);
    agent.firstProcess = process;
    agent.processes = plan_.processesOf[a];
    agent.firstStream = stream;
    for (std::size_t i = 0; i < agent.processes; ++i) agent.streams += plan_.streamsOf[process + i];
    process += agent.processes;
    stream += agent.streams;
    agents_.push_back(std::move(agent));
  }
  // One list per publish URL, indexed by endpoint; report() looks lists up by plan_.endpointOf
  // without a check, so those values must stay below this size.
  stamps_.resize(plan_.publishUrls.size());

  // The signature covers the body, so the body is read before the check, but it is parsed as JSON
  // only once the request is admitted.
  router_.handle("/join", [this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    auto [body, error] = co_await readBody(r);
    if (error) co_return co_await http::writePlainText(w, 400, error.text());
    if (!admitted(r, body)) co_return co_await http::writePlainText(w, 401, refusal);
    auto [request, parseError] = parseMessage<JoinRequest>(body);
    if (parseError) co_return co_await http::writePlainText(w, 400, parseError.text());
    // The host the agent used to reach this port is passed on, as join() gives it to the agent's
    // clients as the address of the embedded gripd processes.
    co_await answer(w, join(request, hostOf(r.host)));
  });
  router_.handle("/report", [this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    auto [body, error] = co_await readBody(r);
    if (error) co_return co_await http::writePlainText(w, 400, error.text());
    if (!admitted(r, body)) co_return co_await http::writePlainText(w, 401, refusal);
    auto [request, parseError] = parseMessage<AgentReport>(body);
    if (parseError) co_return co_await http::writePlainText(w, 400, parseError.text());
    co_await answer(w, report(request));
  });
  router_.handle("/clock", [this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    // Taken before the signature check, so that the check falls between t1 and t2 and is left out
    // of the round trip. With t0 = 0, t1 = 5300, t2 = 5500 and t3 = 1000 the round trip is 1000 -
    // 200 = 800, and the agent's offset 4900, give or take 400.
    std::int64_t received = steadyNanos();
    // No body is read here, so the signature has to be one made over an empty body.
    if (!admitted(r, "")) co_return co_await http::writePlainText(w, 401, refusal);
    std::string body = json::serialize(json::object{{"t1", received}, {"t2", steadyNanos()}});
    co_await answer(w, {200, std::move(body)});
  });
}

// Counts a refusal whether or not it is logged: the first ten get a line, the tenth says that the
// rest are only counted, and stop() prints the total if there were more.
bool Coordinator::admitted(const http::Request& r, std::string_view body) {
  if (authorized(r, settings_.token, body)) return true;
  if (++refused_ <= refusalsLogged) {
    std::fprintf(stderr, "rig: refused %s %s: %s%s\n", r.method.c_str(), r.target.c_str(), refusal,
                 refused_ == refusalsLogged ? "; the rest are counted at the end" : "");
  }
  return false;
}

// Gives an agent a slot and describes its share. An empty name marks a free slot here and
// throughout the coordinator, which is why a nameless agent is turned away. Nothing is changed
// until the checks have passed, so a refused join leaves no trace.
std::pair<int, std::string> Coordinator::join(const JoinRequest& request, std::string_view host) {
  if (request.name.empty()) return {400, "an agent needs a name"};
  for (const AgentState& a : agents_) {
    if (a.name == request.name) return {409, "an agent named " + request.name + " has already joined"};
  }
  if (closed_) return {409, "the run no longer takes agents"};
  AgentState* agent = nullptr;
  // A negative index takes the first free slot, which may be one that another agent asks for by
  // number later; that agent is then refused.
  if (request.index >= 0) {
    if (request.index >= static_cast<std::int64_t>(agents_.size())) {
      return {409, "index " + std::to_string(request.index) + " is beyond the " + std::to_string(agents_.size()) +
                       " agents of this run"};
    }
    agent = &agents_[static_cast<std::size_t>(request.index)];
    if (!agent->name.empty()) {
      return {409, "index " + std::to_string(request.index) + " is taken by the agent " + agent->name};
    }
  } else {
    for (AgentState& a : agents_) {
      if (a.name.empty()) {
        agent = &a;
        break;
      }
    }
    if (!agent) return {409, "all " + std::to_string(agents_.size()) + " agents of this run have joined"};
  }
  agent->name = request.name;
  agent->address = request.address;
  // Silence is counted from the join, so an agent that joins and never reports is still given up
  // after silenceLimit.
  agent->lastHeard = Clock::now();
  ++joined_;
  std::printf("agent %s joined from %s as index %lld (%zu of %zu)\n", agent->name.c_str(),
              agent->address.empty() ? "?" : agent->address.c_str(), static_cast<long long>(agent->index), joined_,
              agents_.size());
  std::fflush(stdout);

  JoinReply reply;
  reply.index = agent->index;
  reply.events = settings_.events;
  reply.size = settings_.size;
  reply.load = settings_.load == Load::Native ? "native" : "client";
  reply.channels = plan_.channelOf.empty() ? ChannelSpread{} : settings_.channels;
  // Each agent its share of the run's rates, so that they add up to what was asked.
  double share =
      settings_.streams > 0 ? static_cast<double>(agent->streams) / static_cast<double>(settings_.streams) : 0;
  // An agent with 3,000 of 10,000 streams gets 150 of an open rate of 500.
  reply.openRate = settings_.openRate * share;
  reply.churn = settings_.churn * share;
  reply.longPoll = settings_.longPoll;
  reply.perTarget = !plan_.targetOf.empty();
  reply.logs = settings_.logs == Settings::Logs::All    ? "all"
               : settings_.logs == Settings::Logs::None ? "none"
                                                        : "errors";
  // Cut at the agent's first and last stream, so that the shares add up to --probes.
  if (settings_.load == Load::Client && settings_.streams > 0) {
    // Rounds the running total down rather than each share, so no probe is lost. For 10 probes
    // over three agents of 100 streams the cuts are 0, 3, 6 and 10, which gives 3, 3 and 4;
    // rounding each share down would give 9 in all.
    auto upTo = [&](std::int64_t stream) {
      return static_cast<std::int64_t>(std::floor(static_cast<double>(settings_.probes) * static_cast<double>(stream) /
                                                  static_cast<double>(settings_.streams)));
    };
    reply.probes = upTo(agent->firstStream + agent->streams) - upTo(agent->firstStream);
  }
  // Stream numbers run on through the whole run, not from 0 for each agent.
  std::int64_t first = agent->firstStream;
  for (std::size_t i = agent->firstProcess; i < agent->firstProcess + agent->processes; ++i) {
    Assignment a;
    a.process = i;
    a.streams = plan_.streamsOf[i];
    a.firstStream = first;
    a.endpoint = plan_.endpointOf[i];
    // Embedded gripd processes are reached at the host the agent joined by, with one port per
    // process from the plan; otherwise host and port are those of the process's target.
    a.host = plan_.embedded ? std::string(host) : plan_.targetFor(i).host;
    a.port = plan_.embedded ? plan_.gripds[i].port : plan_.targetFor(i).port;
    if (!plan_.channelOf.empty()) {
      a.channel = plan_.channelOf[i];
      a.path = std::string(settings_.longPoll ? "poll/" : "stream/") + channelName(a.channel);
    }
    first += a.streams;
    reply.processes.push_back(std::move(a));
  }
  return {200, json::serialize(json::value_from(reply))};
}

// Takes one report and answers with what the agent needs next. The index, process and latency
// checks come before anything is stored, so a rejected report is never counted in part.
std::pair<int, std::string> Coordinator::report(const AgentReport& r) {
  if (r.index < 0 || r.index >= static_cast<std::int64_t>(agents_.size()) ||
      agents_[static_cast<std::size_t>(r.index)].name.empty()) {
    return {404, "no agent has joined with index " + std::to_string(r.index)};
  }
  AgentState& agent = agents_[static_cast<std::size_t>(r.index)];
  // Being given up is final: the agent's shortfall has been settled from its last report, so later
  // figures are not let in.
  if (agent.gone)
    return {410, "the agent " + agent.name + " was given up after " + std::to_string(silenceLimit.count()) +
                     " s of silence"};
  // Process numbers index the plan and the accounting, so one outside the agent's range would
  // reach another agent's figures or past the end.
  for (const ProcessFigures& p : r.processes) {
    if (p.process < agent.firstProcess || p.process >= agent.firstProcess + agent.processes) {
      return {400, "process " + std::to_string(p.process) + " is not the agent's"};
    }
  }
  for (const LatencyPart& part : r.latency) {
    // The events are ordered by number, so checking the last key covers them all; with 100 events
    // the highest allowed is 99.
    if (!part.events.empty() && part.events.rbegin()->first >= static_cast<std::size_t>(settings_.events)) {
      return {400, "latencies of an event beyond the run's " + std::to_string(settings_.events)};
    }
  }
  // A repeated report counts as a sign of life too, though its figures are not folded again.
  agent.lastHeard = Clock::now();
  // A report sent again because its answer was lost has a number already seen: it gets a fresh
  // answer, but its figures are not added twice.
  if (r.number > agent.last.number) {
    if (r.final && !agent.last.final && !stopping_) {
      failures_.push_back("agent " + agent.name + " ended before the run did; it held " + streamsText(agent));
    }
    // Must come before fold(), which overwrites the last report that deaths are found against.
    noticeDeaths(agent, r);
    fold(agent, r);
  }

  ReportReply reply;
  reply.stop = stopping_;
  reply.churn = settings_.churn > 0 && publishingBegan_ != 0 && !publishingEnded() && !stopping_;
  reply.reconnectAt = reconnectAt_;
  reply.openAt = openAt_;
  // Sends only the stamps the agent lacks: if it knows 3 of 5, those at positions 3 and 4 go out.
  // An endpoint it does not mention, or a negative count, means it has none. Processes that share
  // an endpoint just assign the same tail again.
  for (std::size_t i = agent.firstProcess; i < agent.firstProcess + agent.processes; ++i) {
    std::size_t endpoint = plan_.endpointOf[i];
    auto known = r.stampsKnown.find(endpoint);
    std::size_t from =
        known == r.stampsKnown.end() ? 0 : static_cast<std::size_t>(std::max<std::int64_t>(known->second, 0));
    const std::vector<std::int64_t>& all = stamps_[endpoint];
    if (from < all.size()) reply.stamps[endpoint].assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }
  reply.published = publishedToAny();
  return {200, json::serialize(json::value_from(reply))};
}

// A client of the agent's that ended by itself before the stop, other than
// with every stream ended and "done": named once, with the streams it had
// open by the report before (the agent ends them when it sees the death).
void Coordinator::noticeDeaths(const AgentState& agent, const AgentReport& r) {
  // Once the stop has been asked for, clients are expected to end, so their ends are no deaths.
  if (stopping_) return;
  for (const ProcessFigures& p : r.processes) {
    if (!p.ended || (p.status == 0 && p.lastOutLine == "done")) continue;
    auto before = std::find_if(agent.last.processes.begin(), agent.last.processes.end(),
                               [&](const ProcessFigures& b) { return b.process == p.process; });
    // It had already ended in the report before, so it has been dealt with.
    if (before != agent.last.processes.end() && before->ended) continue;
    std::int64_t open = before == agent.last.processes.end() ? 0 : before->tally.opened - before->tally.ended;
    // Clients are numbered from 1 within their agent, as in processRows(). A status above 128 is
    // read as 128 plus a signal: 137 gives signal 9.
    deaths_.push_back(Death{agent.name + "/client-" + std::to_string(p.process - agent.firstProcess + 1), "client", 0,
                            0, p.status, p.status > 128 ? p.status - 128 : 0, open, p.lastLine});
  }
}

// Adds what `r` holds beyond the agent's last report: a newer report holds
// everything the older one did.
void Coordinator::fold(AgentState& agent, const AgentReport& r) {
  // A reference, not a copy: agent.last must keep the old report until all the differences are
  // taken.
  const AgentReport& before = agent.last;
  if (accounting_) {
    Deliveries d;
    // The counts are unsigned, so the smaller value is subtracted: a count that fell from 1000 to
    // 900 adds 0 instead of wrapping to a huge number.
    d.received = r.deliveries.received - std::min(r.deliveries.received, before.deliveries.received);
    d.duplicated = r.deliveries.duplicated - std::min(r.deliveries.duplicated, before.deliveries.duplicated);
    d.outOfOrder = r.deliveries.outOfOrder - std::min(r.deliveries.outOfOrder, before.deliveries.outOfOrder);
    d.unexpected = r.deliveries.unexpected - std::min(r.deliveries.unexpected, before.deliveries.unexpected);
    d.corrupted = r.deliveries.corrupted - std::min(r.deliveries.corrupted, before.deliveries.corrupted);
    accounting_->addDeliveries(d);
    // The parts of reports folded before are in the figures already.
    for (const LatencyPart& part : r.latency) {
      // Parts are repeated until answered. With report 4 folded last, a report 6 that carries
      // parts 5 and 6 adds both; had report 5 been folded and only its answer lost, it would add
      // part 6 alone.
      if (part.number <= before.number) continue;
      for (const auto& [e, h] : part.events) {
        h.forEach([&](std::int64_t micros, std::uint64_t n) { accounting_->addLatency(e, micros, n); });
        agent.latency.add(h);
      }
    }
    r.opens.since(before.opens).forEach([&](std::int64_t micros, std::uint64_t n) {
      accounting_->addOpenTime(micros, n);
    });
    for (const auto& [kind, e] : r.errors) {
      auto old = before.errors.find(kind);
      std::uint64_t had = old == before.errors.end() ? 0 : old->second.count;
      if (e.count > had) accounting_->addError(kind, e.example, e.count - had);
    }
    for (const ProcessFigures& p : r.processes) {
      accounting_->setTally(p.process, p.tally);
      if (plan_.targetOf.empty()) continue;
      auto old = std::find_if(before.processes.begin(), before.processes.end(),
                              [&](const ProcessFigures& b) { return b.process == p.process; });
      if (old == before.processes.end()) {
        accounting_->addToTarget(p.process, p.received, p.latency);
      } else {
        accounting_->addToTarget(p.process, p.received - std::min(p.received, old->received),
                                 p.latency.since(old->latency));
      }
    }
  }
  // After this line `before` shows the new report too. The assignment comes ahead of countLost(),
  // which reads the last reports, and is made without an accounting as well, since settled() and
  // stop() depend on it.
  agent.last = r;
  countLost();
}

// Only an agent sees its streams' shortfalls; for one given up, all that it
// had not reported by then.
void Coordinator::countLost() {
  // Adds up the agents' last reports from the start each time, so it can be called after any
  // change without counting twice.
  if (!accounting_) return;
  std::uint64_t lost = 0;
  std::uint64_t skipped = 0;
  std::uint64_t beforeStamp = 0;
  std::uint64_t lostDied = 0;
  std::uint64_t inFlight = 0;
  std::uint64_t betweenPolls = 0;
  for (const AgentState& a : agents_) {
    // For an agent given up, what was due less what it had received: 500 due and 420 received
    // makes 80 lost. Its own skipped and lostDied are then left out, as that difference already
    // holds them.
    std::uint64_t due = a.gone ? expectedOf(a) : 0;
    lost += a.gone ? due - std::min(due, a.last.deliveries.received) : a.last.lost;
    skipped += a.gone ? 0 : a.last.skipped;
    beforeStamp += a.last.beforeStamp;
    lostDied += a.gone ? 0 : a.last.lostDied;
    inFlight += a.last.inFlight;
    betweenPolls += a.last.betweenPolls;
  }
  accounting_->lostElsewhere(lost);
  accounting_->lostDiedElsewhere(lostDied);
  accounting_->inFlightElsewhere(inFlight);
  accounting_->betweenPollsElsewhere(betweenPolls);
  accounting_->skippedElsewhere(skipped);
  accounting_->beforeStampElsewhere(beforeStamp);
}

// Records when event `seq`, counted from 1, was sent to an endpoint. The list's length is the
// highest number sent so far, which publishedToAny() and publishingEnded() go by.
void Coordinator::published(std::size_t endpoint, std::int64_t seq, Clock::time_point sent) {
  if (endpoint >= stamps_.size() || seq < 1) return;
  std::vector<std::int64_t>& list = stamps_[endpoint];
  if (list.size() < static_cast<std::size_t>(seq)) list.resize(static_cast<std::size_t>(seq));
  list[static_cast<std::size_t>(seq - 1)] = stampNanos(sent);
  // Zero means that nothing has been published yet. The first stamp of any endpoint fixes the
  // start, and with it the reconnect moment: 2.5 s puts it 2,500,000,000 ns later.
  if (publishingBegan_ == 0) {
    publishingBegan_ = stampNanos(sent);
    if (settings_.reconnectAtS > 0) {
      reconnectAt_ = publishingBegan_ + static_cast<std::int64_t>(std::llround(settings_.reconnectAtS * 1e9));
    }
  }
  // Streams of an agent given up are due each new event as well, and no report will come to update
  // their loss.
  if (!losses_.empty()) countLost();
}

std::int64_t Coordinator::publishedToAny() const {
  std::size_t most = 0;
  for (const std::vector<std::int64_t>& list : stamps_) most = std::max(most, list.size());
  return static_cast<std::int64_t>(most);
}

// True only when the slowest endpoint has had all its events, whereas publishedToAny() goes by the
// furthest one.
bool Coordinator::publishingEnded() const {
  for (const std::vector<std::int64_t>& list : stamps_) {
    if (static_cast<std::int64_t>(list.size()) < settings_.events) return false;
  }
  return true;
}

std::uint64_t Coordinator::changes() const {
  std::uint64_t n = 0;
  for (const AgentState& a : agents_) n += a.last.changes;
  return n;
}

bool Coordinator::reconnected() const { return reconnectAt_ != 0 && steadyNanos() >= reconnectAt_; }

// Every agent's streams were back once the slowest agent's were; the storm
// began at the same moment on every agent, to within their clock bounds.
std::optional<std::chrono::nanoseconds> Coordinator::backAfter() const {
  // No value until the last agent that counts is back; a negative figure means not yet. Agents
  // that never joined, were given up or hold no streams are passed over, as waiting for them would
  // never end.
  std::int64_t most = 0;
  for (const AgentState& a : agents_) {
    if (a.name.empty() || a.gone || a.streams == 0) continue;
    if (a.last.backAfterNs < 0) return std::nullopt;
    most = std::max(most, a.last.backAfterNs);
  }
  return std::chrono::nanoseconds(most);
}

std::optional<ProbeFigures> Coordinator::probes() const {
  if (settings_.load != Load::Client || settings_.probes == 0) return std::nullopt;
  ProbeFigures f;
  for (const AgentState& a : agents_) {
    const ProbeReport& p = a.last.probes;
    f.streams += p.streams;
    f.opened += p.opened;
    f.received += p.received;
    f.kernelStamped += p.kernelStamped;
    f.latency.add(p.latency);
  }
  return f;
}

asio::awaitable<void> Coordinator::gather(std::function<bool()> stopping) {
  auto [acceptor, error] = http::listen(io_, settings_.listen);
  if (error) {
    // The failure is left for takeFailures(); acceptor_ stays empty, which stop() allows for.
    failures_.push_back("cannot listen for agents on " + settings_.listen + ": " + error.text());
    closed_ = true;
    co_return;
  }
  // Kept in a member because serving goes on after gather() returns, until stop() closes it.
  acceptor_.emplace(std::move(acceptor));
  gatherStart_ = Clock::now();
  asio::co_spawn(io_, http::serve(*acceptor_, router_, agentLimits), asio::detached);
  std::printf("waiting for %zu agents on %s\n", agents_.size(), settings_.listen.c_str());
  std::fflush(stdout);

  auto limit = Clock::now() + std::chrono::seconds(settings_.agentWaitSeconds);
  asio::steady_timer timer(io_);
  while (joined_ < agents_.size() && !stopping() && Clock::now() < limit) {
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Closed before the missing agents are counted, so that none can join a run already reported as
  // short.
  closed_ = true;
  // Paced openings begin on every agent at once, so that their shares add
  // up to the rate asked: late enough for each to hear of it in a report.
  if (settings_.openRate > 0) openAt_ = steadyNanos() + openLead.count();
  // A wait cut short by the caller is not reported as agents missing.
  if (joined_ < agents_.size() && !stopping()) {
    std::string names;
    for (const AgentState& a : agents_) {
      if (!a.name.empty()) names += (names.empty() ? ": " : ", ") + a.name;
    }
    failures_.push_back("only " + std::to_string(joined_) + " of " + std::to_string(agents_.size()) +
                        " agents joined within --agent-wait " + std::to_string(settings_.agentWaitSeconds) + " s" +
                        names);
  }
}

std::int64_t Coordinator::settled() const {
  std::int64_t n = 0;
  for (const AgentState& a : agents_) n += a.last.settled;
  return n;
}

// Names the agents whose streams have neither opened nor failed in full. Agents that never joined
// or were given up are left out, having no figures to wait for.
void Coordinator::streamsWaited() {
  for (const AgentState& a : agents_) {
    if (a.name.empty() || a.gone || a.last.settled >= a.streams) continue;
    failures_.push_back("agent " + a.name + " did not open its streams: " + std::to_string(a.last.settled) + " of " +
                        std::to_string(a.streams) + " opened or failed (" + streamsText(a) + ")");
  }
}

std::string Coordinator::streamsText(const AgentState& a) const {
  return "streams " + std::to_string(a.firstStream) + "-" + std::to_string(a.firstStream + a.streams - 1);
}

// There is no timer behind this: it runs from takeFailures() and stop(), so silence goes unnoticed
// unless one of them is called regularly. An agent that sent its last report is meant to be quiet
// and is exempt.
void Coordinator::checkSilence() {
  auto now = Clock::now();
  for (AgentState& a : agents_) {
    if (a.name.empty() || a.gone || a.last.final || now - a.lastHeard < silenceLimit) continue;
    a.gone = true;
    if (!settings_.continueOnAgentLoss) {
      failures_.push_back("agent " + a.name + " stopped reporting; it held " + streamsText(a) + " (" +
                          std::to_string(a.streams) + ")");
      continue;
    }
    auto silentAt = std::chrono::duration_cast<std::chrono::seconds>(a.lastHeard - gatherStart_).count();
    // Kept apart from failures_ so that takeFailures() does not hand it out while the run goes on;
    // stop() adds it at the end.
    losses_.push_back("agent " + a.name + " fell silent " + std::to_string(silentAt) +
                      " s after the agents' wait began; " + "its " + streamsText(a) + " (" + std::to_string(a.streams) +
                      ") are counted lost from then (--on-agent-loss continue)");
    std::printf("agent %s fell silent; the run goes on without it (--on-agent-loss continue)\n", a.name.c_str());
    std::fflush(stdout);
    countLost();
  }
}

std::vector<std::string> Coordinator::takeFailures() {
  checkSilence();
  // Empties the list, so a failure is handed out once.
  return std::exchange(failures_, {});
}

asio::awaitable<void> Coordinator::stop(bool hurry) {
  // Agents learn of the stop from the answer to their next report, so the port has to stay open
  // while the loop below waits.
  stopping_ = true;
  closed_ = true;
  // Agents stop their clients (up to 30 s, as the rig does) before their last report.
  auto limit = Clock::now() + (hurry ? 5s : 45s);
  asio::steady_timer timer(io_);
  for (;;) {
    // An agent that goes silent during the wait is given up after silenceLimit instead of holding
    // the stop until its own limit.
    checkSilence();
    bool waiting = false;
    for (const AgentState& a : agents_) waiting = waiting || (!a.name.empty() && !a.gone && !a.last.final);
    if (!waiting) break;
    if (Clock::now() >= limit) {
      for (const AgentState& a : agents_) {
        if (!a.name.empty() && !a.gone && !a.last.final)
          failures_.push_back("agent " + a.name + " sent no last report");
      }
      break;
    }
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The failures added from here on reach the caller through a takeFailures() made after stop().
  failures_.insert(failures_.end(), losses_.begin(), losses_.end());
  // The last answers go out before the listener closes: agents wait for them.
  timer.expires_after(200ms);
  co_await timer.async_wait(asio::use_awaitable);
  if (acceptor_) acceptor_->close();
  if (refused_ > refusalsLogged) {
    std::fprintf(stderr, "rig: %llu requests on the agents' port refused in all: %s\n",
                 static_cast<unsigned long long>(refused_), refusal);
  }
}

std::vector<ProcessRow> Coordinator::processRows() const {
  std::vector<ProcessRow> rows;
  // An agent that never joined started no client: the failure to join says it.
  for (const AgentState& a : agents_) {
    if (a.name.empty()) continue;
    for (std::size_t i = 0; i < a.processes; ++i) {
      ProcessRow row;
      std::size_t process = a.firstProcess + i;
      bool native = settings_.load == Load::Native;
      row.name = a.name + (native ? "/engine-" : "/client-") + std::to_string(i + 1);
      row.role = native ? "engine" : "client";
      row.streams = plan_.streamsOf[process];
      // A process with no figures in the last report keeps the row's defaults.
      for (const ProcessFigures& p : a.last.processes) {
        if (p.process != process) continue;
        row.ended = p.ended;
        row.status = p.status;
        row.lastLine = p.lastLine;
        row.lastOutLine = p.lastOutLine;
        row.peakKiB = p.peakKiB;
        row.cpuSeconds = p.cpuSeconds;
      }
      if (a.gone) row.lastLine = "unknown: its agent stopped reporting";
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Each stream is due the events of its channel, those of a dead client all
// the run sent; an agent that reports says which of them came while its
// streams changed or polled, not due either.
std::uint64_t Coordinator::expectedOf(const AgentState& a) const {
  std::uint64_t n = 0;
  for (const ProcessFigures& p : a.last.processes) {
    // The events sent to the process's own endpoint; for a dead client the longest list of any
    // endpoint is used instead.
    auto published = static_cast<std::int64_t>(stamps_[plan_.endpointOf[p.process]].size());
    if (p.tally.died) published = publishedToAny();
    std::int64_t events = plan_.channelOf.empty()
                              ? published
                              : eventsOfChannel(settings_.channels, plan_.channelOf[p.process], published);
    // 1,000 opened streams and 20 events make 20,000 due; with 150 excused below, 19,850 remain.
    // The subtraction stops at 0, as the counts are unsigned.
    n += static_cast<std::uint64_t>(p.tally.opened) * static_cast<std::uint64_t>(events);
  }
  std::uint64_t excused = a.last.inFlight + a.last.betweenPolls;
  return n - std::min(n, excused);
}

}  // namespace rig::cluster
