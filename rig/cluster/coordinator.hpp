#pragma once

// The rig with --agents N: it listens for the agents, hands each its index
// (in join order) and its client processes' streams, lets the run publish
// once every agent's streams are open, and folds each agent's numbered
// reports into the run's figures. A report counts once, however often it
// comes: each newer one adds what it holds beyond the one before. An agent
// silent for longer than the heartbeat limit fails the run, named with the
// streams it held; with --on-agent-loss continue the run goes on, and every
// delivery its streams were due but had not reported is counted lost.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/server/router.hpp"
#include "rig/cluster/protocol.hpp"
#include "rig/run/run.hpp"
#include "rig/settings/plan.hpp"

namespace rig::cluster {

struct AgentState {
  std::string name;
  std::string address;
  std::int64_t index = 0;
  std::size_t firstProcess = 0;
  std::size_t processes = 0;
  std::int64_t firstStream = 0;
  std::int64_t streams = 0;
  AgentReport last;   // number 0 until the first report
  Histogram latency;  // every delivery's, as its reports' parts came
  Clock::time_point lastHeard;
  bool gone = false;  // stopped reporting and given up
};

class Coordinator final : public RemoteStreams {
 public:
  // An agent that has not reported for this long is given up.
  static constexpr std::chrono::seconds silenceLimit{10};

  Coordinator(boost::asio::io_context& io, Settings settings, Plan plan);

  void attach(Accounting& accounting) override { accounting_ = &accounting; }
  boost::asio::awaitable<void> gather(std::function<bool()> stopping) override;
  std::int64_t settled() const override;
  void streamsWaited() override;
  void published(std::size_t endpoint, std::int64_t seq, Clock::time_point sent) override;
  std::vector<std::string> takeFailures() override;
  boost::asio::awaitable<void> stop(bool hurry) override;
  std::vector<ProcessRow> processRows() const override;
  std::uint64_t changes() const override;
  bool reconnected() const override;
  std::optional<std::chrono::nanoseconds> backAfter() const override;
  std::optional<ProbeFigures> probes() const override;
  std::vector<Death> takeDeaths() override { return std::exchange(deaths_, {}); }

  const std::vector<AgentState>& agents() const { return agents_; }
  // Deliveries agent `a`'s open streams should have had from what was published.
  std::uint64_t expectedOf(const AgentState& a) const;

  // The answers to /join and /report: a status and its body. `host` is the
  // host the agent reached the coordinator at.
  std::pair<int, std::string> join(const JoinRequest& request, std::string_view host);
  std::pair<int, std::string> report(const AgentReport& report);

 private:
  // Whether `r` comes from an agent of this run; logs a refusal.
  bool admitted(const platform::http::Request& r, std::string_view body);
  void fold(AgentState& agent, const AgentReport& report);
  void noticeDeaths(const AgentState& agent, const AgentReport& report);
  void checkSilence();
  void countLost();
  std::string streamsText(const AgentState& a) const;
  // Every endpoint has been sent every event.
  bool publishingEnded() const;
  // The most events any endpoint was sent.
  std::int64_t publishedToAny() const;

  boost::asio::io_context& io_;
  Settings settings_;
  Plan plan_;
  Accounting* accounting_ = nullptr;
  platform::http::Router router_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::vector<AgentState> agents_;  // in index order; joined ones have a name
  std::size_t joined_ = 0;
  bool closed_ = false;                            // no more joins: the wait for them is over
  bool stopping_ = false;                          // agents are told to stop
  std::vector<std::vector<std::int64_t>> stamps_;  // per endpoint, [seq - 1]: coordinator nanoseconds
  std::vector<std::string> failures_;
  std::vector<Death> deaths_;        // of the agents' clients, not yet taken
  std::uint64_t refused_ = 0;        // requests without the run's signature
  std::vector<std::string> losses_;  // agents given up with --on-agent-loss continue: for the verdict
  Clock::time_point gatherStart_;
  std::int64_t publishingBegan_ = 0;  // the first publication's stamp; 0: none yet
  std::int64_t reconnectAt_ = 0;      // when the reconnect storm is due, coordinator nanoseconds; 0: none
  std::int64_t openAt_ = 0;           // when paced openings begin on every agent; 0: not yet, or not paced
};

}  // namespace rig::cluster
