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
};

struct JoinReply {
  std::int64_t index = 0;
  std::int64_t events = 0;
  std::int64_t size = 0;
  std::vector<Assignment> processes;
  std::string load = "client";  // or "native": the agent's own engine holds its streams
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
  std::uint64_t skipped = 0;       // missing from its streams before an event that came (dropped on the way)
  std::uint64_t lost = 0;          // missing from its streams that ended early (only the agent sees each stream)
  std::vector<Histogram> latency;  // per event, index seq - 1
  Histogram opens;                 // microseconds from the clients' start to each stream's opening
  std::map<std::string, ErrorKind> errors;
  KernelTcp kernel;  // the agent host's TCP counters: at its join, its first publication, now
};

struct ReportReply {
  bool stop = false;
  std::map<std::size_t, std::vector<std::int64_t>> stamps;  // per endpoint: the stamps after those known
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
