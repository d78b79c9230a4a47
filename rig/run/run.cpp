#include "rig/run/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "rig/measure/latency.hpp"
#include "rig/process/sampler.hpp"
#include "rig/process/task.hpp"
#include "rig/report/report.hpp"
#include "rig/report/report_json.hpp"
#include "rig/run/origin.hpp"
#include "rig/run/progress.hpp"
#include "rig/run/publisher.hpp"
#include "rig/run/staging.hpp"
#include "rig/settings/event.hpp"

namespace rig {

namespace asio = boost::asio;
using asio::ip::tcp;
using platform::Error;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Fails, with the system's reason, when something already listens on the
// port (or holds it otherwise).
Error portTaken(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error();
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  Error taken;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) taken = Error(std::strerror(errno));
  ::close(fd);
  return taken;
}

// Whether a program of ours listens on the local port yet.
bool acceptsConnections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// Connects to host:port once, giving up after `limit`.
asio::awaitable<Error> reach(std::string host, int port, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, limit);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), tuple);
  if (resolveError) co_return Error(resolveError.message());
  auto outcome = co_await (asio::async_connect(socket, endpoints, tuple) || timer.async_wait(tuple));
  if (outcome.index() == 1) co_return Error("no answer within " + std::to_string(limit.count()) + " s");
  auto [connectError, endpoint] = std::get<0>(outcome);
  if (connectError) co_return Error(connectError.message());
  co_return Error();
}

double cpuSecondsOfRig() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string portText(int port) { return std::to_string(port); }

enum WatchStep { watchStart, watchBase, watchPhaseStart, watchPeak, watchPhaseEnd };

// How long after its publication an event's percentiles are settled, and
// its histogram given up (Accounting::settleEvents).
constexpr std::chrono::seconds eventSettling{60};

// The longest the rig waits for deliveries after the last publication.
constexpr std::chrono::seconds drainCap{300};

}  // namespace

Run::Run(asio::io_context& io, Settings settings, Plan plan, Programs programs, RemoteStreams* remote)
    : io_(io),
      settings_(std::move(settings)),
      plan_(std::move(plan)),
      programs_(std::move(programs)),
      remote_(remote),
      begun_(Clock::now()),
      accounting_(
          std::make_unique<Accounting>(plan_.streamsOf, plan_.endpointOf, settings_.events, settings_.size, begun_)),
      timeline_(std::make_unique<Timeline>(begun_, settings_.events)),
      sampleTimer_(io),
      tty_(isatty(STDOUT_FILENO) == 1) {
  if (!plan_.channelOf.empty()) accounting_->spreadOver(settings_.channels, plan_.channelOf);
  if (!plan_.targetOf.empty()) accounting_->byTarget(plan_.targetOf, plan_.targets.size());
  if (remote_) remote_->attach(*accounting_);
}

Run::~Run() {
  if (proxyCopyFd_ >= 0) ::close(proxyCopyFd_);
}

asio::awaitable<void> Run::go() {
  spawnTask(io_, sampleOverTime(), [this](const std::string& message) { fail("sampling the processes: " + message); });
  if (!settings_.metrics.empty()) {
    auto [endpoint, error] =
        MetricsEndpoint::open(io_, settings_.metrics,
                              [this, labels = runInfoLabels(settings_.reportDir, settings_.streams, settings_.events,
                                                            settings_.rate, settings_.intermediary)] {
                                return rigMetrics(*accounting_, *timeline_, labels, deaths_.size());
                              });
    if (error) fail(error.text());
    metrics_ = std::move(endpoint);
  }
  // Awaited apart from the test: g++ 12 at -O2 broke the frame of a
  // coroutine awaited inside an if condition (a crash on the way out).
  kernelTcp_.before = readKernelCounters();
  watchIntermediary(watchStart);
  bool started = co_await startServices();
  if (started) {
    phase_ = "opening";
    co_await openStreams();
    // Nothing is published to no stream: the verdict says which did not open.
    phase_ = "publishing";
    if (!stopping() && accounting_->openNow() > 0) co_await publishEvents();
    phase_ = "draining";
    if (!stopping() && accounting_->openNow() > 0) co_await drain();
    watchingStalls_ = false;
    stalls_.finish(Clock::now());
    watchIntermediary(watchPhaseEnd);
  }
  kernelTcp_.after = readKernelCounters();
  showProgress(true);
  timeline_->finish(Clock::now(), *accounting_);
  co_await stopEverything();
  timeline_->settleErrors(*accounting_);
  sampling_ = false;
  sampleTimer_.cancel();
  if (metrics_) co_await lastScrape();
}

// The final figures are read once before /metrics goes: a scraper that came
// every few seconds would otherwise miss the end of the run. With no scraper
// at all there is nobody to wait for.
asio::awaitable<void> Run::lastScrape() {
  asio::steady_timer timer(io_);
  std::uint64_t before = metrics_->scrapes();
  phase_ = "last scrape";
  waitEnds_ = Clock::now() + 5s;
  while (before > 0 && metrics_->scrapes() == before && Clock::now() < waitEnds_ && !hurry_) {
    showProgress(false);
    timer.expires_after(20ms);
    co_await timer.async_wait(tuple);
  }
  showProgress(true);
  metrics_->close();
}

// On whole seconds from the start, so that the series share one time axis,
// and between them every 100 ms where the timeline asks (the timer is woken
// when it does); a rig too busy to keep up skips the seconds it missed
// rather than sampling them in a burst. The load's CPU shares, the events'
// settling and the intermediary's peak stay once a second.
asio::awaitable<void> Run::sampleOverTime() {
  auto second = begun_ + 1s;
  while (sampling_) {
    sampleTimer_.expires_at(std::min(second, timeline_->nextFineTick()));
    auto [cancelled] = co_await sampleTimer_.async_wait(tuple);
    if (!sampling_) break;
    if (cancelled) continue;  // a fine tick is due sooner
    auto now = Clock::now();
    takeEngineFacts();
    if (now >= second) {
      sampleLoad();
      accounting_->settleEvents(now - eventSettling);
      watchIntermediary(watchPeak);
      while (second <= now) second += 1s;
    }
    timeline_->tick(now, *accounting_);
  }
}

void Run::sampleSooner(bool sooner) {
  if (sooner) sampleTimer_.cancel();
}

// The intermediary's processes at each step of the run: at its start (for
// its share of all the CPU), before the streams open (its base), from the
// first publication to the end of the drain (CPU per delivery, and its
// peak each second, per held stream). Embedded, the gripd processes.
void Run::watchIntermediary(int step) {
  if (step == watchStart) {
    watched_.pids.assign(settings_.intermediaryPids.begin(), settings_.intermediaryPids.end());
    watched_.cgroup = settings_.intermediaryCgroup;
    cost_.external = watched_.any();
    cost_.watched = watched_.name();
    watchedAtStart_ = readWatched(watched_);
    for (pid_t pid : watched_.pids) timeline_->addProcess("intermediary-" + std::to_string(pid), "intermediary", pid);
    return;
  }
  if (step == watchBase && !cost_.external) {
    watched_.pids.clear();
    for (const auto& s : started_) {
      if (s.role == "gripd") watched_.pids.push_back(s.process->pid());
    }
    cost_.watched = "gripd";
  }
  if (!watched_.any()) return;
  std::optional<ProcessUsage> now = readWatched(watched_);
  if (!now) return;
  if (step == watchBase) cost_.baseKiB = now->residentBytes / 1024;
  if (step == watchPhaseStart) {
    watchedAtPhase_ = now;
    cost_.phaseDeliveries = accounting_->deliveries().received;
    cost_.streams = accounting_->openNow();
    inPhase_ = true;
  }
  if (inPhase_) cost_.peakKiB = std::max(cost_.peakKiB, now->residentBytes / 1024);
  if (step == watchPhaseEnd && watchedAtPhase_) {
    inPhase_ = false;
    cost_.phaseCpuSeconds = now->cpuSeconds - watchedAtPhase_->cpuSeconds;
    cost_.phaseDeliveries = accounting_->deliveries().received - cost_.phaseDeliveries;
    if (watchedAtStart_) cost_.runCpuSeconds = now->cpuSeconds - watchedAtStart_->cpuSeconds;
  }
}

void Run::interrupt() {
  if (interrupted_) {
    hurry_ = true;
    for (auto& s : started_) s.process->signal(SIGKILL);
    return;
  }
  interrupted_ = true;
}

void Run::fail(std::string reason) {
  if (std::find(failures_.begin(), failures_.end(), reason) == failures_.end()) failures_.push_back(std::move(reason));
}

Process* Run::start(const std::string& name, const std::string& role, std::int64_t streams,
                    const std::vector<std::string>& argv, LineSink onOut, LineSink onErr, LogKeeping errKeeping) {
  // A client's log entries are read whole: its event blocks hold text the intermediary chose.
  auto [process, error] = Process::start(io_, name, argv, settings_.reportDir, std::move(onOut), std::move(onErr),
                                         std::move(errKeeping), role == "client" ? Framing::Entries : Framing::Lines);
  if (error) {
    fail("cannot start " + name + ": " + error.text());
    return nullptr;
  }
  timeline_->addProcess(name, role, process->pid());
  started_.push_back(Started{std::move(process), role, streams});
  return started_.back().process.get();
}

asio::awaitable<bool> Run::startServices() {
  for (int port : plan_.ports) {
    if (Error taken = portTaken(port)) {
      fail("port " + portText(port) + " is taken (" + taken.text() + "): stop what holds it first");
    }
  }
  if (!failures_.empty()) co_return false;

  for (const HostPort& target : plan_.targets) {
    Error error = co_await reach(target.host, target.port, 5s);
    if (error) {
      fail("cannot reach the intermediary at " + target.host + ":" + portText(target.port) + ": " + error.text());
    }
  }
  if (!failures_.empty()) co_return false;

  std::vector<std::pair<Process*, int>> listeners;
  if (plan_.originPort != 0) {
    auto [origin, error] = Origin::open(io_, settings_.origin);
    if (error) fail(error.text());
    origin_ = std::move(origin);
  } else if (Process* p = start("server", "server", 0, {programs_.server})) {
    services_.push_back(p);
    listeners.emplace_back(p, 8080);
  }
  for (std::size_t i = 0; i < plan_.gripds.size(); ++i) {
    const GripdPorts& g = plan_.gripds[i];
    std::vector<std::string> argv{programs_.gripd,        "-port",        portText(g.port),        "-streamport",
                                  portText(g.streamPort), "-publishport", portText(g.publishPort), "-metrics-port",
                                  portText(g.metricsPort)};
    if (origin_) argv.insert(argv.end(), {"-origin", "http://127.0.0.1:" + portText(plan_.originPort)});
    // With a key the stand-in guards its endpoint with it, as real ones do.
    if (!settings_.publishKey.empty()) argv.insert(argv.end(), {"-publish-key", settings_.publishKey});
    Process* p = start("gripd-" + std::to_string(i + 1), "gripd", plan_.streamsOf[i], argv);
    if (!p) break;
    services_.push_back(p);
    for (int port : {g.port, g.streamPort, g.publishPort}) listeners.emplace_back(p, port);
  }
  if (settings_.proxy) {
    if (!plan_.embedded) {
      Error error = co_await reach("localhost", 7999, 5s);
      if (error) {
        fail("the proxy's upstream localhost:7999 cannot be reached (" + error.text() +
             "): run with --proxy off when the intermediary does not listen there");
      }
    }
    if (failures_.empty()) {
      LineSink onOut = [this](std::string_view line, Clock::time_point) {
        if (line == "reading buffer") proxyRelaying_ = true;
      };
      if (Process* p = start("proxy", "proxy", 0, {programs_.proxy}, std::move(onOut))) {
        services_.push_back(p);
        listeners.emplace_back(p, 8081);
      }
    }
  }
  for (auto [process, port] : listeners) {
    if (!failures_.empty()) break;
    Wait wait = co_await waitFor([port] { return acceptsConnections(port); }, [] { return 0; }, 10s);
    if (wait == Wait::Stalled) fail(process->name() + " did not listen on port " + portText(port) + " within 10 s");
    if (wait != Wait::Done) break;
  }
  // A publication on a channel nobody holds: the endpoint is there and
  // takes our key, or the run ends now rather than after opening every stream.
  for (const std::string& url : plan_.publishUrls) {
    if (!failures_.empty() || interrupted_) break;
    Error error = co_await publish(url, settings_.publishKey, publishBody("rig-probe", ": probe\n\n"), 5s);
    if (error) fail(error.text());
  }
  co_return failures_.empty() && !interrupted_;
}

asio::awaitable<void> Run::openStreams() {
  co_await measureBases();
  if (settings_.proxy) {
    proxyCopyFd_ =
        ::open((settings_.reportDir + "/proxy-caller.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    proxy_ = std::make_unique<ProxyCaller>(settings_.size, proxyCopyFd_);
    spawnTask(io_, proxy_->run("http://localhost:8081/foo-proxy", proxyCancel_),
              [this](const std::string& message) { fail("reading the proxy's relay: " + message); });
  }
  accounting_->clientsStarting(Clock::now());
  sampleSooner(timeline_->openingBegins(Clock::now()));
  if (remote_) co_await remote_->gather([this] { return stopping(); });
  if (settings_.load == Load::Native && !remote_) startEngine();
  if (settings_.load == Load::Client && !remote_ && settings_.probes > 0) startProbes();
  std::vector<ClientStage> stages;
  for (std::size_t i = 0; i < plan_.streamsOf.size() && !remote_ && !engine_; ++i) {
    stages.push_back({plan_.streamsOf[i], plan_.embedded ? "127.0.0.1" : plan_.targetFor(i).host,
                      plan_.embedded ? plan_.gripds[i].port : plan_.targetFor(i).port,
                      plan_.channelOf.empty() ? "" : "stream/" + channelName(plan_.channelOf[i])});
  }
  StagingHooks hooks;
  hooks.start = [this, &stages](std::size_t i) {
    LineSink onErr = [this, i](std::string_view line, Clock::time_point stamp) {
      accounting_->clientEntry(i, line, stamp);
    };
    LogKeeping keeping;
    if (settings_.logs == Settings::Logs::Errors)
      keeping = LogKeeping{LogKeeping::Mode::Sample, 64 * 1024, isClientErrorLine};
    if (settings_.logs == Settings::Logs::None) keeping.mode = LogKeeping::Mode::None;
    Process* p = start("client-" + std::to_string(i + 1), "client", stages[i].streams,
                       clientArgv(programs_.client, stages[i]), {}, std::move(onErr), std::move(keeping));
    // Each client's share of the probes opens with it: an intermediary that
    // serves its streams in the order they came then serves the probes among
    // the clients' streams rather than all before them.
    if (probes_) {
      std::int64_t before = 0;
      for (std::size_t k = 0; k <= i; ++k) before += stages[k].streams;
      std::int64_t requested = std::max<std::int64_t>(1, accounting_->requested());
      probes_->allow(static_cast<std::uint64_t>(settings_.probes * before / requested));
    }
    if (p) clients_.push_back(p);
    return p;
  };
  hooks.stopping = [this] { return stopping(); };
  hooks.waitEnds = [this] { return interrupted_ || serviceEnded() || readerFailed() || !failures_.empty(); };
  hooks.tick = [this] { showProgress(false); };
  hooks.stalled = [this, &stages](std::size_t i, std::int64_t settled) {
    if (settled == 0) {
      fail(stages[i].host + ":" + portText(stages[i].port) + " accepted connections but sent no response within " +
           std::to_string(stageStall.count()) + " s");
    }
  };
  co_await startInStages(stages, *accounting_, std::move(hooks));
  std::int64_t streams = accounting_->requested();
  auto settled = [this, streams] { return streamsSettled() == streams && (!proxy_ || proxyRelaying_); };
  auto progress = [this] { return streamsSettled() + (proxyRelaying_ ? 1 : 0); };
  Wait wait = co_await waitFor(settled, progress, engine_ ? stageStall : 15s);
  // The engine's streams of a target that answers none of them, as a staged client's.
  for (std::size_t i = 0; engine_ && wait == Wait::Stalled && i < plan_.streamsOf.size(); ++i) {
    const ProcessTally& t = accounting_->processes()[i];
    if (t.opened + t.failed > 0) continue;
    std::string host = plan_.embedded ? "127.0.0.1" : plan_.targetFor(i).host;
    int port = plan_.embedded ? plan_.gripds[i].port : plan_.targetFor(i).port;
    fail(host + ":" + portText(port) + " accepted connections but sent no response within " +
         std::to_string(stageStall.count()) + " s");
  }
  if (probes_) probes_->allow(UINT64_MAX);
  if (remote_) remote_->streamsWaited();
  sampleSooner(timeline_->openingEnds(Clock::now()));
}

void Run::startEngine() {
  if (auto usage = readUsage(getpid())) rigBaseKiB_ = usage->residentBytes / 1024;
  engine::Plan plan;
  for (std::size_t i = 0; i < plan_.streamsOf.size(); ++i) {
    std::string host = plan_.embedded ? "127.0.0.1" : plan_.targetFor(i).host;
    int port = plan_.embedded ? plan_.gripds[i].port : plan_.targetFor(i).port;
    std::string url = engine::streamUrl(host, port);
    std::size_t channel = plan_.channelOf.empty() ? 0 : plan_.channelOf[i];
    if (!plan_.channelOf.empty()) url += "/" + channelName(channel);
    // The origin's long-poll route in place of the stream's.
    if (settings_.longPoll) url.replace(url.rfind("/stream/"), 8, "/poll/");
    plan.groups.push_back({url, plan_.streamsOf[i], plan_.endpointOf[i], channel});
  }
  if (!plan_.channelOf.empty()) plan.channels = settings_.channels;
  plan.perGroup = !plan_.targetOf.empty();
  plan.openRate = settings_.openRate;
  plan.churn = settings_.churn > 0;
  plan.longPoll = settings_.longPoll;
  plan.endpoints = plan_.publishUrls.size();
  plan.events = settings_.events;
  plan.size = settings_.size;
  plan.threads = engine::usableCores();
  engine_ = std::make_unique<engine::Engine>(std::move(plan));
  engine_->start();
}

void Run::takeEngineFacts() {
  if (engine_) engineFeed_.take(*engine_, *accounting_);
  takeProbeFacts();
}

// Spread as the streams are: each client process's share of the probes is
// its share of the streams, and they go where it connects, on its channel.
void Run::startProbes() {
  engine::Plan plan;
  std::int64_t streams = 0;
  for (std::int64_t n : plan_.streamsOf) streams += n;
  streams = std::max<std::int64_t>(1, streams);
  std::int64_t before = 0;
  for (std::size_t i = 0; i < plan_.streamsOf.size(); ++i) {
    std::int64_t from = settings_.probes * before / streams;
    before += plan_.streamsOf[i];
    std::int64_t share = settings_.probes * before / streams - from;
    if (share == 0) continue;
    std::string host = plan_.embedded ? "127.0.0.1" : plan_.targetFor(i).host;
    int port = plan_.embedded ? plan_.gripds[i].port : plan_.targetFor(i).port;
    std::string url = engine::streamUrl(host, port);
    std::size_t channel = plan_.channelOf.empty() ? 0 : plan_.channelOf[i];
    if (!plan_.channelOf.empty()) url += "/" + channelName(channel);
    plan.groups.push_back({url, share, plan_.endpointOf[i], channel});
  }
  if (!plan_.channelOf.empty()) plan.channels = settings_.channels;
  plan.endpoints = plan_.publishUrls.size();
  plan.events = settings_.events;
  plan.size = settings_.size;
  plan.threads = 1;
  probeFigures_.streams = settings_.probes;
  probes_ = std::make_unique<engine::Engine>(std::move(plan));
  probes_->start(0);
}

void Run::sampleLoad() {
  std::vector<std::pair<std::string, double>> now;
  for (const Process* c : clients_) {
    if (auto usage = readUsage(c->pid())) now.emplace_back(c->name(), usage->cpuSeconds);
  }
  if (engine_) {
    std::vector<double> threads = engine_->threadCpuSeconds();
    for (std::size_t i = 0; i < threads.size(); ++i)
      now.emplace_back("engine thread " + std::to_string(i + 1), threads[i]);
  }
  // Samples are a second apart (sampleOverTime); the opening's bursts do not count.
  for (const auto& [name, seconds] : now) {
    auto last = loadCpu_.find(name);
    if (publishingBegun_ && last != loadCpu_.end() && seconds - last->second > busiestShare_) {
      busiestShare_ = seconds - last->second;
      busiestLoad_ = name;
    }
    loadCpu_[name] = seconds;
  }
}

std::string Run::loadWarning() const {
  constexpr double busyShare = 0.9;
  constexpr std::int64_t backlogMicros = 10'000;
  std::string why;
  if (busiestShare_ > busyShare) {
    why = busiestLoad_ + " at " + std::to_string(static_cast<int>(std::lround(busiestShare_ * 100))) + "% of a core";
  }
  if (engine_ && engineFeed_.timing().backlog.percentileMicros(99) > backlogMicros) {
    why += (why.empty() ? "" : "; ") + std::string("the engine read its bytes ") +
           formatMicros(engineFeed_.timing().backlog.percentileMicros(99)) + " (p99) after the kernel's stamps";
  }
  return why.empty() ? why : "latency includes the load generator's own queueing: " + why;
}

void Run::takeProbeFacts() {
  if (!probes_) return;
  probeFigures_.take(probes_->collect());
}

std::int64_t Run::settledOf(std::size_t i) {
  clients_[i]->reap();
  return rig::settledOf(accounting_->processes()[i], *clients_[i]);
}

std::int64_t Run::streamsSettled() {
  if (remote_) return remote_->settled();
  if (engine_) {
    std::int64_t n = 0;
    for (const ProcessTally& t : accounting_->processes()) n += t.opened + t.failed;
    return n;
  }
  std::int64_t n = 0;
  for (std::size_t i = 0; i < clients_.size(); ++i) n += settledOf(i);
  return n;
}

// Each endpoint on a schedule of its own, one publication after another so
// that they arrive in order: a slow response from one gripd (it writes to every
// stream it holds before it answers) holds up only its own schedule.
asio::awaitable<void> Run::publishEvents() {
  kernelTcp_.published = readKernelCounters();
  publishingBegun_ = true;
  auto first = Clock::now();
  publishingBegan_ = first;
  watchIntermediary(watchPhaseStart);
  watchingStalls_ = true;
  if (engine_ && settings_.churn > 0) engine_->churn(settings_.churn);
  if (engine_ && settings_.reconnectAtS > 0) {
    spawnTask(io_, reconnectLater(first), [this](const std::string& message) { fail("reconnecting: " + message); });
  }
  spawnTask(io_, watchStalls(), [this](const std::string& message) { fail("watching for stalls: " + message); });
  for (std::size_t e = 0; e < plan_.publishUrls.size(); ++e) {
    ++publishing_;
    spawnTask(
        io_, publishTo(e, first),
        [this, e](const std::string& message) { fail("publishing to " + plan_.publishUrls[e] + ": " + message); },
        [this] { --publishing_; });
  }
  co_await waitFor([this] { return publishing_ == 0; }, [this] { return accounting_->publishedCount(); }, 24h);
  if (engine_) engine_->churn(0);
  // Interrupted or broken: each schedule ends after its publication in flight.
  asio::steady_timer timer(io_);
  while (publishing_ > 0) {
    timer.expires_after(20ms);
    co_await timer.async_wait(tuple);
  }
}

asio::awaitable<void> Run::publishTo(std::size_t endpoint, Clock::time_point first) {
  // Once every stream it reaches has ended there is no one left to publish to.
  auto allEnded = [this, endpoint] { return accounting_->openNowOn(endpoint) == 0; };
  for (std::int64_t seq = 1; seq <= settings_.events && !stopping(); ++seq) {
    auto due = first + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(seq - 1) / settings_.rate));
    Wait wait = co_await waitFor([due, allEnded] { return Clock::now() >= due || allEnded(); }, [] { return 0; }, 24h);
    if (wait != Wait::Done || allEnded()) break;
    std::vector<std::string> channels = channelsOf(seq);
    // Long-poll: the channels' items answer the held polls; the proxy's "test" stays a stream.
    std::vector<bool> polled(channels.size(), settings_.longPoll);
    if (!channels.empty() && channels.back() == "test") polled.back() = false;
    std::string body = publishBody(channels, eventContent(seq, settings_.size), polled);
    auto sent = publishStamp();
    accounting_->published(endpoint, seq, sent);
    sampleSooner(timeline_->published(seq, sent));
    // The engine's streams may take the event before the endpoint answers.
    if (engine_) engine_->published(endpoint, seq, sent);
    if (probes_) probes_->published(endpoint, seq, sent);
    Publication publication =
        co_await publishOnce(plan_.publishUrls[endpoint], settings_.publishKey, std::move(body), 30s);
    // A refused event was not published: no stream owes it.
    if (publication.refused) accounting_->unpublished(endpoint, seq);
    if (publication.error) {
      fail(publication.error.text());
      break;
    }
    if (remote_) remote_->published(endpoint, seq, sent);
  }
}

// The storm: every stream closes and opens again at once (or at --open-rate).
asio::awaitable<void> Run::reconnectLater(Clock::time_point first) {
  asio::steady_timer timer(io_);
  timer.expires_at(first +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings_.reconnectAtS)));
  co_await timer.async_wait(tuple);
  if (stopping() || !engine_) co_return;
  engine_->reconnect();
  reconnected_ = true;
}

// Ten looks a second: a stall's ends are the deliveries' own stamps, so the
// looks need only be frequent enough to see one begin.
asio::awaitable<void> Run::watchStalls() {
  asio::steady_timer timer(io_);
  while (watchingStalls_) {
    stalls_.look(Clock::now(), accounting_->awaited(), accounting_->lastDelivery());
    timer.expires_after(100ms);
    co_await timer.async_wait(tuple);
  }
}

// With channels, the proxy's upstream holds "test", which every event goes to
// as well, so that its relay is checked as without them.
std::vector<std::string> Run::channelsOf(std::int64_t seq) const {
  if (plan_.channelOf.empty()) return {"test"};
  std::vector<std::string> names;
  for (std::size_t k : channelsOfEvent(settings_.channels, seq)) names.push_back(channelName(k));
  if (settings_.proxy) names.emplace_back("test");
  return names;
}

asio::awaitable<void> Run::drain() {
  // Only open streams are waited for: what a stream that ended misses is
  // lost, not late. Finding which those are reads every stream's events, so
  // it is looked at twice a second.
  Clock::time_point lookedAt;
  auto done = [this, &lookedAt] {
    const Accounting& a = *accounting_;
    bool proxyDone = !proxy_ || proxy_->lines() >= proxy_->linesOf(a.publishedCount());
    if (a.openNow() == 0) return true;
    if (!proxyDone) return false;
    if (a.deliveries().received + a.deliveries().corrupted >= a.expected()) return true;
    if (Clock::now() - lookedAt < 500ms) return false;
    lookedAt = Clock::now();
    return a.awaited() == 0;
  };
  auto progress = [this] {
    const Deliveries& d = accounting_->deliveries();
    return static_cast<std::int64_t>(d.received + d.corrupted) + (proxy_ ? proxy_->lines() : 0);
  };
  // Deliveries that trickle in keep it going, up to the cap: under the
  // kernel's retransmission back-off they come tens of seconds late.
  auto cap = Clock::now() + drainCap;
  bool finished = false;
  Wait wait = co_await waitFor([&] { return (finished = done()) || Clock::now() >= cap; }, progress, 10s);
  if (wait == Wait::Stalled) drainLimit_ = "nothing arrived for 10 s";
  if (wait == Wait::Done && !finished) drainLimit_ = "the drain's cap of " + std::to_string(drainCap.count()) + " s";
}

asio::awaitable<void> Run::stopEverything() {
  noticeDeaths();
  stoppingClients_ = true;
  accounting_->clientsInterrupted();
  if (remote_) {
    co_await remote_->stop(hurry_);
    for (std::string& f : remote_->takeFailures()) fail(std::move(f));
  }
  if (engine_) engine_->stop(hurry_ ? 1s : 30s);
  if (probes_) probes_->stop(hurry_ ? 1s : 30s);
  takeEngineFacts();
  co_await stopAll(clients_, SIGINT, hurry_ ? 0s : 30s);
  proxyCancel_.fire();
  if (origin_) origin_->close();
  std::vector<Process*> rest;
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    if (it->role != "client") rest.push_back(it->process.get());
  }
  co_await stopAll(rest, SIGTERM, 5s);
}

// The server and the proxy serve every stream: without them the run ends.
// A gripd serves its own clients' streams, which end with it; the rest go on.
bool Run::serviceEnded() {
  bool ended = false;
  if (remote_) {
    for (std::string& f : remote_->takeFailures()) fail(std::move(f));
    // An agent's client that died: its streams have ended there, the rest go on.
    for (Death& d : remote_->takeDeaths()) {
      d.seconds = std::chrono::duration<double>(Clock::now() - begun_).count();
      announce(std::move(d));
    }
  }
  noticeDeaths();
  for (Process* p : services_) {
    if (!p->reap()) continue;
    auto s = std::find_if(started_.begin(), started_.end(), [p](const Started& s) { return s.process.get() == p; });
    if (s->role == "gripd") continue;
    ended = true;
    fail(p->name() + " ended early (" + endText(p->end().status, p->end().signal) + "), last line \"" + p->lastLine() +
         "\"");
  }
  return ended;
}

// A client that ends on its own before the rig stops it has died, unless
// every stream of it ended first and it said "done"; it is taken once its
// output is read to the end, so that no line of it comes after. A gripd
// that ends takes its client's streams with it.
void Run::noticeDeaths() {
  if (stoppingClients_ || hurry_) return;
  endedSeen_.resize(clients_.size(), 0);
  for (std::size_t i = 0; i < started_.size(); ++i) {
    Started& s = started_[i];
    Process& p = *s.process;
    if (s.dead || !p.reap()) continue;
    if (s.role == "client") {
      if (!p.finished() || (p.end().status == 0 && p.lastOutLine() == "done")) continue;
      std::size_t client = static_cast<std::size_t>(std::find(clients_.begin(), clients_.end(), &p) - clients_.begin());
      if (client < clients_.size()) died(i, accounting_->sever(client, Cut::ProcessDied));
    } else if (s.role == "gripd") {
      // gripd k serves client k alone (the plan's one gripd per client process).
      std::size_t k = 0;
      for (std::size_t j = 0; j < i; ++j) k += started_[j].role == "gripd";
      std::int64_t held = 0;
      if (!remote_ && k < clients_.size()) {
        const ProcessTally& t = accounting_->processes()[k];
        held = t.opened - std::min(t.opened, endedSeen_[k]);
        accounting_->sever(k, Cut::IntermediaryDied);
      }
      died(i, held);
    }
  }
  for (std::size_t i = 0; i < clients_.size(); ++i) endedSeen_[i] = accounting_->processes()[i].ended;
}

void Run::died(std::size_t started, std::int64_t streams) {
  Started& s = started_[started];
  const Process& p = *s.process;
  s.dead = true;
  announce(Death{p.name(), s.role, p.pid(), std::chrono::duration<double>(Clock::now() - begun_).count(),
                 p.end().status, p.end().signal, streams, p.lastLine()});
}

void Run::announce(Death d) {
  char when[32];
  std::snprintf(when, sizeof when, "%.1f", d.seconds);
  // An agent's client has no pid here.
  std::string pid = d.pid > 0 ? " (pid " + std::to_string(d.pid) + ")" : "";
  std::string line = d.name + pid + " died " + when + " s into the run, " + endText(d.status, d.signal) + ": its " +
                     std::to_string(d.streams) + " open streams end now, their missing deliveries lost";
  if (tty_) std::fputs("\r\033[K", stdout);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
  deaths_.push_back(std::move(d));
}

bool Run::readerFailed() {
  bool failed = false;
  for (const auto& s : started_) {
    if (std::string failure = s.process->readFailure(); !failure.empty()) {
      fail(failure);
      failed = true;
    }
  }
  return failed;
}

// What the processes hold before any stream opens, so that memory per
// stream is what the streams added: gripd as it listens, the client as one
// that opens no stream.
asio::awaitable<void> Run::measureBases() {
  watchIntermediary(watchBase);
  for (auto& s : started_) {
    if (s.role != "gripd") continue;
    if (auto usage = readUsage(s.process->pid())) s.baseKiB = usage->residentBytes / 1024;
  }
  if (settings_.load == Load::Native) co_return;
  // A client of one stream whose request is never answered, measured while
  // it waits: one that ends by itself could only be measured by wait4, whose
  // peak counts the rig's own pages from before the exec.
  boost::system::error_code ec;
  asio::ip::tcp::acceptor silent(io_, {asio::ip::address_v4::loopback(), 0}, true);
  auto port = silent.local_endpoint(ec).port();
  if (ec) co_return;
  std::vector<std::string> argv{programs_.client, "-clients", "1", "-host", "127.0.0.1", "-port", portText(port)};
  bool waiting = false;
  LineSink onOut = [&waiting](std::string_view line, Clock::time_point) { waiting = waiting || line == "waiting"; };
  auto [idle, error] = Process::start(io_, "client-idle", argv, settings_.reportDir, std::move(onOut), {});
  if (error) co_return;
  co_await waitFor([&waiting, &idle] { return waiting || idle->reap(); }, [] { return 0; }, 10s);
  std::optional<std::int64_t> kib = waiting ? readPeakKiB(idle->pid()) : std::nullopt;
  std::vector<Process*> idleOnly{idle.get()};
  co_await stopAll(idleOnly, SIGINT, 10s);
  if (kib) clientBaseKiB_ = *kib;
}

asio::awaitable<Run::Wait> Run::waitFor(const std::function<bool()>& done,
                                        const std::function<std::int64_t()>& progress,
                                        std::chrono::milliseconds stall) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::int64_t last = progress();
  auto lastChange = Clock::now();
  for (;;) {
    takeEngineFacts();
    if (done()) co_return Wait::Done;
    if (interrupted_) co_return Wait::Interrupted;
    if (serviceEnded() || readerFailed() || !failures_.empty()) co_return Wait::Broken;
    auto now = Clock::now();
    if (std::int64_t p = progress(); p != last) {
      last = p;
      lastChange = now;
    } else if (now - lastChange > stall) {
      co_return Wait::Stalled;
    }
    waitEnds_ = lastChange + stall;
    showProgress(false);
    timer.expires_after(20ms);
    co_await timer.async_wait(tuple);
  }
}

void Run::showProgress(bool last) {
  if (clients_.empty() && !remote_ && !engine_) return;
  auto now = Clock::now();
  if (last) {
    if (tty_) std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
    return;
  }
  if (now - lastProgress_ < (tty_ ? 250ms : 5s)) return;
  const Accounting& a = *accounting_;
  Progress p;
  p.phase = phase_;
  p.open = a.openNow();
  p.requested = a.requested();
  p.published = a.publishedCount();
  p.events = settings_.events;
  p.received = a.deliveries().received;
  p.expected = a.expected();
  double since = std::chrono::duration<double>(now - lastProgress_).count();
  if (lastProgress_ != Clock::time_point() && since > 0) {
    p.deliveriesPerSecond = static_cast<double>(p.received - std::min(p.received, receivedAtLastProgress_)) / since;
  }
  lastProgress_ = now;
  receivedAtLastProgress_ = p.received;
  if (a.latency().count() > 0) p.p99Micros = a.latency().percentileMicros(99);
  for (const auto& [kind, entry] : a.errors()) p.errors += entry.count;
  p.died = deaths_.size();
  if (phase_ == "draining" || phase_ == "last scrape") {
    p.secondsLeft = std::max(0.0, std::chrono::duration<double>(waitEnds_ - now).count());
  }
  if (settings_.durationS > 0) {
    p.runSeconds = std::pair{std::chrono::duration<double>(now - begun_).count(), settings_.durationS};
  }
  // One line of the terminal's width, or every figure when read by a program.
  winsize size{};
  std::size_t width = tty_ && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 1000;
  std::string text = progressLine(p, width);
  if (tty_) {
    std::fputs(("\r" + text + "\033[K").c_str(), stdout);
  } else {
    std::fputs((text + "\n").c_str(), stdout);
  }
  std::fflush(stdout);
}

boost::json::object Run::details() const { return runDetails(settings_, *timeline_, *accounting_); }

RunFacts Run::facts() const {
  RunFacts facts;
  facts.intermediary = settings_.intermediary;
  facts.reportDir = settings_.reportDir;
  facts.reportShownAs = settings_.reportShownAs;
  facts.interrupted = interrupted_;
  facts.eventsRequested = settings_.events;
  facts.rate = settings_.rate;
  facts.size = settings_.size;
  facts.channels = settings_.channels;
  facts.openRate = settings_.openRate;
  facts.longPoll = settings_.longPoll;
  facts.betweenPolls = accounting_->betweenPolls();
  if ((engine_ || remote_) && settings_.churn > 0) {
    facts.churn =
        Churn{settings_.churn, engine_ ? engine_->changes() : remote_->changes(), accounting_->inFlightAtChange()};
  }
  if ((reconnected_ && engine_) || (remote_ && settings_.reconnectAtS > 0 && remote_->reconnected())) {
    Reconnect r;
    r.atSeconds = settings_.reconnectAtS;
    if (auto back = engine_ ? engine_->backAfter() : remote_->backAfter())
      r.backAfterSeconds = std::chrono::duration<double>(*back).count();
    r.inFlight = accounting_->inFlightAtChange();
    facts.reconnect = r;
  }
  if (!plan_.targetOf.empty()) {
    for (const HostPort& t : plan_.targets) facts.targets.push_back(t.host + ":" + portText(t.port));
  }
  facts.seconds = std::chrono::duration<double>(Clock::now() - begun_).count();
  facts.accounting = accounting_.get();
  facts.counts = accounting_->counts();
  if (proxy_) facts.relay = proxy_->counts(accounting_->publishedCount());
  facts.failures = failures_;
  facts.deaths = deaths_;
  for (const auto& s : started_) {
    if (std::string failure = s.process->logFailure(); !failure.empty()) facts.unwritten.push_back(failure);
  }
  if (proxy_ && !proxy_->copyFailure().empty()) {
    facts.unwritten.push_back("proxy-caller.out: " + proxy_->copyFailure());
  }
  for (const auto& s : started_) {
    std::string failure = s.process->readFailure();
    if (!failure.empty() && std::find(failures_.begin(), failures_.end(), failure) == failures_.end()) {
      facts.failures.push_back(failure);
    }
  }
  facts.maxP99Ms = settings_.maxP99Ms;
  facts.thresholds = settings_.thresholds;
  facts.rigCpuSeconds = cpuSecondsOfRig() - (engine_ ? engine_->cpuSeconds() : 0);
  if (probes_) facts.probes = probeFigures_;
  if (remote_) facts.probes = remote_->probes();
  facts.loadWarning = loadWarning();
  facts.kernelTcp = kernelTcp_;
  facts.drainLimit = drainLimit_;
  facts.stalls = stalls_.found();
  if (watchedAtPhase_ && !inPhase_) facts.intermediaryCost = cost_;
  facts.publishingBegan = publishingBegan_;
  for (const auto& s : started_) {
    const Process& p = *s.process;
    ProcessRow row;
    row.name = p.name();
    row.pid = p.pid();
    row.role = s.role;
    row.streams = s.streams;
    row.ended = p.end().ended;
    row.status = p.end().status;
    row.signal = p.end().signal;
    row.lastLine = p.lastLine();
    row.lastOutLine = p.lastOutLine();
    row.peakKiB = p.end().peakKiB;
    row.baseKiB = s.role == "client" ? clientBaseKiB_ : s.baseKiB;
    row.cpuSeconds = p.end().cpuSeconds;
    facts.processes.push_back(std::move(row));
  }
  if (remote_) {
    for (ProcessRow& row : remote_->processRows()) facts.processes.push_back(std::move(row));
  }
  if (engine_) {
    // The engine's threads as a load process of their own: their CPU is not the rig's.
    ProcessRow row;
    row.name = "engine";
    row.pid = getpid();
    row.role = "engine";
    row.streams = accounting_->requested();
    row.ended = true;
    row.status = 0;
    row.lastOutLine = "done";
    row.peakKiB = readPeakKiB(getpid()).value_or(0);
    row.baseKiB = rigBaseKiB_;
    row.cpuSeconds = engine_->cpuSeconds();
    facts.processes.push_back(std::move(row));
    const engine::Timing& timing = engineFeed_.timing();
    facts.engine = EngineFigures{engine_->plan().threads, timing.kernelStamped, timing.readTimed,
                                 timing.backlog.percentileMicros(99), timing.backlog.maxMicros()};
  }
  return facts;
}

}  // namespace rig
