#pragma once

// What agents and the coordinator say to each other, as JSON over HTTP. The
// agent always asks and the coordinator answers, so an agent behind NAT or
// in a pod takes part as well as one beside the coordinator:
//   POST /join    an agent joins; the answer gives its index and streams
//   GET  /clock   a clock exchange: the coordinator's receive and reply stamps
//   POST /report  the agent's figures so far, numbered, every second; the
//                 answer carries the publications' stamps and when to stop

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/core/error.hpp"
#include "rig/cluster/histogram.hpp"
#include "rig/measure/accounting.hpp"
#include "rig/process/kernel_counters.hpp"
#include "rig/run/exchange.hpp"
#include "rig/settings/channels.hpp"

namespace rig::cluster {

struct JoinRequest {
  std::string name;
  std::string address;      // as the agent sees itself
  std::int64_t index = -1;  // the one it asks for; -1: any
};

// A client process of the agent's: its index in the coordinator's plan.
struct Assignment {
  std::size_t process = 0;
  std::int64_t streams = 0;
  std::int64_t firstStream = 0;
  std::size_t endpoint = 0;  // whose publications its streams receive
  std::string host;          // where its client connects
  int port = 0;
  std::string path;         // what its streams ask, without the first slash; empty: "stream"
  std::size_t channel = 0;  // of the run's channels, when it has several
};

struct JoinReply {
  std::int64_t index = 0;
  std::int64_t events = 0;
  std::int64_t size = 0;
  std::vector<Assignment> processes;
  std::string load = "client";  // or "native": the agent's own engine holds its streams
  // How this agent's engine holds them, as the run's would on one host.
  ChannelSpread channels;  // count 0: the one channel "test"
  double openRate = 0;     // this agent's share of --open-rate; 0: not paced
  double churn = 0;        // this agent's share of --churn while publishing
  bool longPoll = false;
  bool perTarget = false;       // its streams go to several intermediaries: figures per client process
  std::string logs = "errors";  // what of its clients' standard error their logs keep: all, errors or none
  std::int64_t probes = 0;      // with client processes: streams its engine holds beside them
};

struct ProcessFigures {
  std::size_t process = 0;
  ProcessTally tally;
  bool ended = false;  // the client process has ended: the fields below hold
  int status = -1;
  std::string lastLine;
  std::string lastOutLine;
  std::int64_t peakKiB = 0;
  double cpuSeconds = 0;
  // Under several intermediaries: deliveries to its streams and their
  // latencies, all so far.
  std::uint64_t received = 0;
  Histogram latency;
};

// An agent's probes (the coordinator's --probes), all so far.
struct ProbeReport {
  std::int64_t streams = 0;
  std::int64_t opened = 0;
  std::uint64_t received = 0;
  std::uint64_t kernelStamped = 0;
  Histogram latency;
};

// The latencies an agent recorded between one report and the one before,
// per event: sent again with each later report until the coordinator has
// answered one that held it, so that a report carries what changed since
// the last one answered, not every event since the start.
struct LatencyPart {
  std::int64_t number = 0;                  // of the report it was made for
  std::map<std::size_t, Histogram> events;  // by event index, seq - 1
};

struct AgentReport {
  std::int64_t index = 0;
  std::int64_t number = 0;  // from 1; a number seen before is not counted again
  bool final = false;       // the agent's clients have ended
  bool clockKnown = false;
  std::int64_t offsetNs = 0;                        // coordinator's clock less the agent's
  std::int64_t boundNs = 0;                         // holds for the offset now and for every one a stamp was moved by
  std::int64_t settled = 0;                         // streams opened, failed, or ended with their client
  std::map<std::size_t, std::int64_t> stampsKnown;  // per endpoint: publications the agent knows of
  std::vector<ProcessFigures> processes;
  Deliveries deliveries;
  std::uint64_t skipped = 0;         // missing from its streams before an event that came (dropped on the way)
  std::uint64_t lost = 0;            // missing from its streams that ended early (only the agent sees each stream)
  std::uint64_t lostDied = 0;        // ... of which from the streams of a client process that died
  std::uint64_t inFlight = 0;        // published to its streams while they closed and opened again, not received
  std::uint64_t betweenPolls = 0;    // long-poll: published while a client was between two polls, not received
  std::uint64_t changes = 0;         // streams that closed and opened again (churn, a reconnect storm)
  std::int64_t backAfterNs = -1;     // from the reconnect storm until every stream was back; -1: not (yet)
  std::uint64_t beforeStamp = 0;     // logged before their publication's stamp moved onto the agent's clock
  std::vector<LatencyPart> latency;  // the parts not yet answered, oldest first
  Histogram opens;                   // microseconds from the clients' start to each stream's opening
  std::map<std::string, ErrorKind> errors;
  KernelTcp kernel;  // the agent host's TCP counters: at its join, its first publication, now
  ProbeReport probes;
};

struct ReportReply {
  bool stop = false;
  bool churn = false;            // publishing goes on: the agent's streams churn at its share
  std::int64_t reconnectAt = 0;  // coordinator nanoseconds when every stream closes and opens again; 0: never
  std::int64_t openAt = 0;       // with paced openings: coordinator nanoseconds when every agent begins; 0: not yet

  std::map<std::size_t, std::vector<std::int64_t>> stamps;  // per endpoint: the stamps after those known
  // The most events any endpoint was sent: those a dead client's streams
  // are due, whether its own endpoint was sent them or not.
  std::int64_t published = 0;
};

// Boost.JSON's conversions, for json::value_from and json::value_to. The
// readers throw on a missing or mistyped field; tryValueTo turns that into
// an error.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const JoinRequest& r);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Assignment& a);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const JoinReply& r);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ProcessFigures& p);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const AgentReport& r);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ReportReply& r);
JoinRequest tag_invoke(const boost::json::value_to_tag<JoinRequest>&, const boost::json::value& v);
Assignment tag_invoke(const boost::json::value_to_tag<Assignment>&, const boost::json::value& v);
JoinReply tag_invoke(const boost::json::value_to_tag<JoinReply>&, const boost::json::value& v);
ProcessFigures tag_invoke(const boost::json::value_to_tag<ProcessFigures>&, const boost::json::value& v);
AgentReport tag_invoke(const boost::json::value_to_tag<AgentReport>&, const boost::json::value& v);
ReportReply tag_invoke(const boost::json::value_to_tag<ReportReply>&, const boost::json::value& v);

// `v` read into `out` (JoinRequest, JoinReply, AgentReport or ReportReply),
// or why not: a message from an agent of another version is refused, not
// half read, and `out` is left as it was.
template <typename Message>
platform::Error tryValueTo(const boost::json::value& v, Message& out);

}  // namespace rig::cluster
