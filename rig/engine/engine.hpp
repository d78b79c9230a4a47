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
#include <string>
#include <vector>

#include "rig/cluster/histogram.hpp"
#include "rig/settings/clock.hpp"

namespace rig::engine {

namespace detail {
class Shard;
class Publications;
class Trace;
}  // namespace detail

// `streams` streams to `url`, receiving what is published to `endpoint`.
struct Group {
  std::string url;
  std::int64_t streams = 0;
  std::size_t endpoint = 0;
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
  // Ends every stream, waiting at most `limit` for them to end, then the
  // threads. Facts can still be collected afterwards.
  void stop(std::chrono::milliseconds limit);

  Facts collect();
  // Streams open now: opened and not yet ended.
  std::int64_t openNow() const;
  // Deliveries missing from streams that ended early: every event published
  // to their endpoint that they did not receive, intact or not.
  std::uint64_t lost() const;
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
