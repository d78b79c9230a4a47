#pragma once

// The rig's own stream engine: its threads hold the event streams themselves,
// with the platform HTTP client and the event-stream reader that the load
// client uses (the same GET, the same framing, the same 64 KiB limit), and
// turn each event block into facts as it arrives. No text is kept per
// delivery: per event a log-linear histogram of latencies, per stream which
// events came and whether in order, errors by kind with the first example.
//
// A delivery is timed from its publication's stamp to the kernel's receive
// stamp of the bytes that completed its block, moved onto the steady clock
// the publication was stamped on; where the kernel gave no stamp, to the
// moment the engine read the bytes. The facts say how many were timed each
// way, and how long the bytes waited in the kernel before the engine read
// them (its backlog).
//
// Bad input from a peer, whatever it is, ends or marks that stream alone.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rig/cluster/histogram.hpp"
#include "rig/settings/channels.hpp"
#include "rig/settings/clock.hpp"

namespace rig::engine {

namespace detail {
class Shard;
class Publications;
class Trace;
}  // namespace detail

// `streams` streams to `url`, receiving what is published to `endpoint` on
// `channel` of the plan's channels.
struct Group {
  std::string url;
  std::int64_t streams = 0;
  std::size_t endpoint = 0;
  std::size_t channel = 0;
};

struct Plan {
  std::vector<Group> groups;
  std::size_t endpoints = 1;
  std::int64_t events = 0;  // events that may be published, numbered from 1
  std::int64_t size = 0;    // payload size of every event
  std::size_t threads = 1;
  // Publications are stamped after their deliveries may have arrived (an
  // agent hears of them later): a block of any planned event counts, and
  // its latency is recorded once its stamp is known.
  bool stampsFollow = false;
  // The least time between two passes over a thread's ready streams. Where
  // the kernel stamps what arrives, the gap shows only in the backlog; where
  // it does not, a read-timed delivery may be late by up to this much.
  std::chrono::microseconds readGap{500};
  // Streams opening at once, over all threads. The rest wait their turn:
  // the intermediary's accept queue then never overflows (its drops cost
  // the kernel's retransmission back-off of 1, 3, 7... s), and only the
  // streams opening hold the opening's frames.
  std::size_t openingWindow = 2048;
  // Streams opened per second, over all threads, stream i due i / rate after
  // start() (as clients arrive in production, not in one burst); 0: as fast
  // as the opening window allows.
  double openRate = 0;
  // Streams may be closed one by one (churn): each gets a cancel of its own.
  bool churn = false;
  // Each stream a long-poll client: GET, one answer, GET again.
  bool longPoll = false;
  // Which events go to which channel: with none, every event to every stream.
  ChannelSpread channels;
  // Deliveries and latencies kept per group as well (streams that go to
  // several intermediaries).
  bool perGroup = false;
};

// How a group's streams stand; the words of the rig's accounting.
struct GroupTally {
  std::int64_t streams = 0;
  std::int64_t opened = 0;
  std::int64_t failed = 0;      // never got a stream: connect, request or status failures
  std::int64_t ended = 0;       // streams that ended, however
  std::int64_t endedEarly = 0;  // ... before interrupted()
};

struct Delivered {
  std::uint64_t received = 0;  // each event once per stream, intact
  std::uint64_t duplicated = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t unexpected = 0;  // blocks that are not an event published to that stream
  std::uint64_t corrupted = 0;   // an event's block, its payload changed or cut
};

struct ErrorSample {
  std::uint64_t count = 0;
  std::string example;
};

// What came since the previous collect(), except `groups`, which is as the
// streams stand now.
struct Facts {
  std::vector<GroupTally> groups;
  Delivered delivered;
  std::vector<cluster::Histogram> latency;  // per event, [seq - 1], microseconds
  cluster::Histogram openTimes;             // microseconds from start() to each opening
  cluster::Histogram backlog;               // microseconds from the kernel's stamp to the engine's read
  std::map<std::string, ErrorSample> errors;
  std::uint64_t kernelStamped = 0;  // deliveries timed by the kernel's receive stamp
  std::uint64_t readTimed = 0;      // ... by the engine's read, the kernel having given none
  // With Plan::perGroup: per group, its deliveries received and their latencies.
  std::vector<std::uint64_t> groupReceived;
  std::vector<cluster::Histogram> groupLatency;
};

class Engine {
 public:
  explicit Engine(Plan plan);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens the plan's first `allowed` streams (all by default); openings are
  // timed from now.
  void start(std::uint64_t allowed = UINT64_MAX);
  // Lets the plan's first `allowed` streams open.
  void allow(std::uint64_t allowed);
  // Event `seq` (from 1) to `endpoint` was, or is being, sent at `sent`.
  void published(std::size_t endpoint, std::int64_t seq, Clock::time_point sent);
  // From now on streams that end are not counted as ending early.
  void interrupted();
  // Closes every stream and opens each again, paced as at the start from
  // now on: the storm after a restart or a network blip. The events
  // published to a stream between its close and its new response header are
  // not expected of it (in flight at the change), unless they come anyway.
  void reconnect();
  // Churn: from now on `perSecond` open streams close each second (in turn,
  // evenly over time) and each opens again at once; 0 stops it. Each change
  // counts as a reconnect's does.
  void churn(double perSecond);
  // Of the last reconnect: events in flight at the change that did not
  // come, and how long until every stream that was open was open again
  // (none while some are still down).
  std::uint64_t inFlightAtChange() const;
  // Streams closed by a reconnect or churn that opened again.
  std::uint64_t changes() const;
  std::optional<std::chrono::nanoseconds> backAfter() const;
  // Ends every stream, waiting at most `limit` for them to end, then the
  // threads. Facts can still be collected afterwards.
  void stop(std::chrono::milliseconds limit);

  Facts collect();
  // Streams open now: opened and not yet ended.
  std::int64_t openNow() const;
  // Deliveries missing from streams that ended early: every event published
  // to their endpoint and channel after the last they received.
  std::uint64_t lost() const;
  // Deliveries missing before a later event that came on the same stream:
  // dropped on the way, not late.
  std::uint64_t skipped() const;
  // Long-poll: events a client missed before a later one it got.
  std::uint64_t betweenPolls() const;
  // The engine's threads, for sampling their CPU.
  std::vector<pid_t> threadIds() const;
  // CPU time of each thread so far, or all of it once stopped.
  std::vector<double> threadCpuSeconds() const;
  double cpuSeconds() const;
  const Plan& plan() const { return plan_; }

 private:
  Plan plan_;
  std::unique_ptr<detail::Publications> publications_;
  std::unique_ptr<detail::Trace> trace_;
  // Read by every shard as its streams end.
  std::atomic<bool> interrupted_{false};
  std::atomic<std::uint64_t> allowed_{0};
  std::vector<std::unique_ptr<detail::Shard>> shards_;
};

}  // namespace rig::engine
