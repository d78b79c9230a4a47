#pragma once

// `rig agent`: one load host of a run spread over many. It joins the
// coordinator, measures its clock's offset to the coordinator's, starts the
// client processes for the streams it was given (one after another, as the
// rig does), reads their output into its own accounting, and reports its
// figures every second until the coordinator says stop; then it stops its
// clients and sends its last report. Every request is the agent's, so the
// coordinator needs no way in to the agent's host.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rig/cluster/clock.hpp"
#include "rig/cluster/protocol.hpp"
#include "rig/engine/engine.hpp"
#include "rig/engine/feed.hpp"
#include "rig/process/processes.hpp"
#include "rig/run/facts.hpp"

namespace rig::cluster {

struct AgentOptions {
  std::string coordinator;  // http://HOST:PORT
  std::string name;
  std::int64_t index = -1;             // asked for; -1: whichever the coordinator gives
  std::string client;                  // the client program
  std::string logDir;                  // the clients' logs
  std::chrono::seconds joinWait{120};  // how long to keep trying to join
  // A host name that does not resolve is tried again (a Kubernetes Service's
  // name resolves once its pod has an address); otherwise it ends the agent.
  bool retryUnknownHost = false;
  std::string token;  // the run's: every request to the coordinator is signed with it
};

class Agent {
 public:
  static constexpr std::chrono::seconds heartbeat{1};
  // How long the agent goes on without an answer from the coordinator
  // before it gives the run up.
  static constexpr std::chrono::seconds silenceLimit{15};
  // While it tries to join, a line this often says why it has not yet.
  static constexpr std::chrono::seconds joinNote{10};

  Agent(boost::asio::io_context& io, AgentOptions options);
  ~Agent();

  // The exit status: 0 when the run ended as planned for this agent.
  boost::asio::awaitable<int> run();
  void interrupt() { interrupted_ = true; }
  // Some client it started did not end with "done" and status 0.
  bool clientFailed() const { return clientFailed_; }

 private:
  // One exchange with the coordinator at `path`, signed with the run token.
  boost::asio::awaitable<std::pair<Reply, platform::Error>> call(std::string method, std::string path,
                                                                 std::string body);
  boost::asio::awaitable<platform::Error> join();
  boost::asio::awaitable<platform::Error> measureClock();
  boost::asio::awaitable<void> startClients();
  void startEngine();
  void startProbes();
  void takeProbeFacts();
  boost::asio::awaitable<void> reconnectAt(std::int64_t coordinatorNanos);
  std::string targetsText() const;
  boost::asio::awaitable<void> reportLoop();
  boost::asio::awaitable<platform::Error> sendReport(bool final);
  void learnStamps(const ReportReply& reply);
  AgentReport figures(bool final);
  std::int64_t settledOf(std::size_t client) const;
  boost::asio::awaitable<void> pause(std::chrono::milliseconds d);

  boost::asio::io_context& io_;
  AgentOptions options_;
  JoinReply assigned_;
  ClockOffset clock_;
  // The widest bound of the offset any stamp was moved by: what the
  // latencies' correction may be off by, reported with the offset.
  std::int64_t boundUsed_ = 0;
  std::unique_ptr<Accounting> accounting_;
  std::map<std::size_t, Histogram> recording_;  // per event: latencies since the last report was made
  std::deque<LatencyPart> unanswered_;          // the parts of the reports not yet answered
  std::vector<std::unique_ptr<Process>> clients_;
  std::unique_ptr<engine::Engine> engine_;  // the coordinator's --load native: this agent's own streams
  engine::Feed engineFeed_;
  bool engineStopped_ = false;
  bool churning_ = false;                   // the coordinator said publishing goes on: the streams churn
  bool reconnectDue_ = false;               // the storm's moment is known and waited for
  std::int64_t openAt_ = 0;                 // paced: when the coordinator has every agent begin, its nanoseconds
  std::unique_ptr<engine::Engine> probes_;  // with client processes: the coordinator's --probes, this agent's share
  ProbeFigures probeFigures_;
  std::map<std::size_t, std::vector<std::int64_t>> stamps_;  // per endpoint, as the coordinator sent them
  KernelTcp kernel_;                                         // this host's TCP counters, sent with each report
  std::int64_t number_ = 0;
  bool stopAsked_ = false;
  bool lost_ = false;  // the coordinator stopped answering or gave this agent up
  bool interrupted_ = false;
  bool clientFailed_ = false;
  bool reporting_ = false;
  bool lastReport_ = false;  // the heartbeat ends: the last report follows
  std::string why_;          // why the run did not end as planned here
};

// The --coordinator URL's fault, if it has one: http://HOST[:PORT], nothing
// more (the coordinator speaks plain HTTP).
platform::Error checkCoordinatorUrl(const std::string& url);

// The name an agent takes unless given one: the host name, and the pod's
// index in an Indexed Job where there is one (JOB_COMPLETION_INDEX), as
// pods that share their node's network share its host name.
std::string defaultAgentName(const std::string& host, const char* completionIndex);

// "rig agent --coordinator URL [--name NAME] [--index K]": the exit status.
int agentMain(int argc, char** argv, const std::string& clientProgram);

}  // namespace rig::cluster
