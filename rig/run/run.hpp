#pragma once

// One run of the load test, step by step: check the ports, start the
// programs, open the streams, publish, drain, stop everything, and gather
// what happened into RunFacts.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/cancel.hpp"
#include "rig/engine/engine.hpp"
#include "rig/engine/feed.hpp"
#include "rig/measure/accounting.hpp"
#include "rig/measure/stalls.hpp"
#include "rig/measure/timeline.hpp"
#include "rig/process/processes.hpp"
#include "rig/process/watched.hpp"
#include "rig/report/metrics.hpp"
#include "rig/run/facts.hpp"
#include "rig/run/origin.hpp"
#include "rig/run/programs.hpp"
#include "rig/run/proxy_caller.hpp"
#include "rig/settings/plan.hpp"

namespace rig {

// Streams held by agents on other hosts instead of local client processes:
// the coordinator of rig/cluster.
class RemoteStreams {
 public:
  virtual ~RemoteStreams() = default;
  // The run's figures, which the agents' reports feed.
  virtual void attach(Accounting& accounting) = 0;
  // Waits for the agents to join and hands out the streams; gives up once
  // `stopping` turns true.
  virtual boost::asio::awaitable<void> gather(std::function<bool()> stopping) = 0;
  // Streams the agents say opened, failed or ended with their client.
  virtual std::int64_t settled() const = 0;
  // The wait for the streams to open is over.
  virtual void streamsWaited() = 0;
  virtual void published(std::size_t endpoint, std::int64_t seq, Clock::time_point sent) = 0;
  // Faults found since the last call, each a sentence.
  virtual std::vector<std::string> takeFailures() = 0;
  // Tells the agents to stop and waits for their last reports.
  virtual boost::asio::awaitable<void> stop(bool hurry) = 0;
  // The agents' client processes.
  virtual std::vector<ProcessRow> processRows() const = 0;
  // Streams the agents closed and opened again (churn, a reconnect storm).
  virtual std::uint64_t changes() const = 0;
  // The reconnect storm has begun, and how long until every agent's streams were back.
  virtual bool reconnected() const = 0;
  virtual std::optional<std::chrono::nanoseconds> backAfter() const = 0;
  // Client processes of the agents that died since the last call.
  virtual std::vector<Death> takeDeaths() = 0;
  // The agents' probes summed; none without probes.
  virtual std::optional<ProbeFigures> probes() const = 0;
};

class Run {
 public:
  Run(boost::asio::io_context& io, Settings settings, Plan plan, Programs programs, RemoteStreams* remote = nullptr);
  ~Run();

  // Every step; returns once every program it started has ended.
  boost::asio::awaitable<void> go();
  // The first call ends the run early; a later one hurries the stopping.
  void interrupt();
  RunFacts facts() const;
  // The series, settings and machine for report.json's new keys.
  boost::json::object details() const;

 private:
  enum class Wait { Done, Stalled, Interrupted, Broken };

  boost::asio::awaitable<bool> startServices();
  boost::asio::awaitable<bool> checkIntermediary();
  boost::asio::awaitable<void> measureBases();
  boost::asio::awaitable<void> openStreams();
  void startEngine();
  void startProbes();
  void takeProbeFacts();
  // Each load process's (and engine thread's) CPU share over the second
  // before, once publishing has begun: the busiest is kept.
  void sampleLoad();
  std::string loadWarning() const;
  // What the engine gathered since the last look, into the accounting.
  void takeEngineFacts();
  boost::asio::awaitable<void> publishEvents();
  boost::asio::awaitable<void> publishTo(std::size_t endpoint, Clock::time_point first);
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> watchStalls();
  boost::asio::awaitable<void> reconnectLater(Clock::time_point first);
  bool reconnected_ = false;
  std::vector<std::string> channelsOf(std::int64_t seq) const;
  boost::asio::awaitable<void> stopEverything();
  boost::asio::awaitable<void> sampleOverTime();
  void sampleSooner(bool sooner);  // wakes the sampler for a fine tick due before its timer
  boost::asio::awaitable<void> lastScrape();

  boost::asio::awaitable<Wait> waitFor(const std::function<bool()>& done, const std::function<std::int64_t()>& progress,
                                       std::chrono::milliseconds stall);
  Process* start(const std::string& name, const std::string& role, std::int64_t streams,
                 const std::vector<std::string>& argv, LineSink onOut = {}, LineSink onErr = {},
                 LogKeeping errKeeping = {});
  bool serviceEnded();
  void noticeDeaths();
  void died(std::size_t started, std::int64_t streams);
  // Says so at once and keeps it for the verdict.
  void announce(Death d);
  bool readerFailed();
  std::int64_t streamsSettled();
  std::int64_t settledOf(std::size_t client);  // streams of that client opened, failed or ended with it
  void fail(std::string reason);
  void showProgress(bool last);
  bool stopping() const { return interrupted_ || !failures_.empty(); }

  boost::asio::io_context& io_;
  Settings settings_;
  Plan plan_;
  Programs programs_;
  RemoteStreams* remote_;
  Clock::time_point begun_;
  std::unique_ptr<Accounting> accounting_;
  std::unique_ptr<ProxyCaller> proxy_;
  int proxyCopyFd_ = -1;
  platform::Cancel proxyCancel_;
  std::unique_ptr<Timeline> timeline_;
  boost::asio::steady_timer sampleTimer_;
  bool sampling_ = true;
  std::unique_ptr<MetricsEndpoint> metrics_;
  std::unique_ptr<Origin> origin_;

  struct Started {
    std::unique_ptr<Process> process;
    std::string role;
    std::int64_t streams = 0;
    std::int64_t baseKiB = 0;
    bool dead = false;  // ended while the run needed it: a Death
  };
  std::vector<Started> started_;
  std::vector<Process*> clients_;
  std::vector<Process*> services_;  // server, gripd, proxy: must run until the end
  KernelTcp kernelTcp_;
  std::string drainLimit_;
  bool proxyRelaying_ = false;  // the proxy said it reads the upstream's stream
  int publishing_ = 0;          // endpoints whose schedule still runs
  std::int64_t clientBaseKiB_ = 0;
  Stalls stalls_;
  void watchIntermediary(int step);
  Watched watched_;
  IntermediaryCost cost_;
  std::optional<ProcessUsage> watchedAtStart_;
  std::optional<ProcessUsage> watchedAtPhase_;
  bool inPhase_ = false;
  bool watchingStalls_ = false;
  Clock::time_point publishingBegan_;
  std::unique_ptr<engine::Engine> engine_;  // --load native: the streams are the rig's own
  engine::Feed engineFeed_;
  std::int64_t rigBaseKiB_ = 0;             // the rig's resident size before its engine opened any stream
  std::unique_ptr<engine::Engine> probes_;  // --load client: the engine's streams beside the clients
  ProbeFigures probeFigures_;
  bool publishingBegun_ = false;
  std::map<std::string, double> loadCpu_;  // CPU seconds at the last sample, per load process or engine thread
  std::string busiestLoad_;
  double busiestShare_ = 0;  // of one core

  bool interrupted_ = false;
  bool hurry_ = false;
  std::vector<std::string> failures_;
  std::vector<Death> deaths_;
  bool stoppingClients_ = false;         // from here on processes end because the rig asked
  std::vector<std::int64_t> endedSeen_;  // per client: streams ended as of the last look
  bool tty_ = false;
  Clock::time_point lastProgress_;
  std::uint64_t receivedAtLastProgress_ = 0;
  std::string phase_ = "starting";
  Clock::time_point waitEnds_;  // when the wait in progress gives up, for the countdown
};

}  // namespace rig
