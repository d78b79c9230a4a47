#pragma once

// The run over time: streams open, deliveries, errors by kind, and each
// started process's CPU share and resident memory, for the report's charts
// and the live metrics. One tick reads /proc/PID/stat once per process and
// nothing else from the kernel.
//
// Ticks come once a second, and every 100 ms in the windows where a second
// hides what happens: the opening, and the second after a publication. So
// that an hour's run stays small, fine ticks are bounded: the opening's
// window lasts at most 30 s (and one second more once the last stream has
// opened), and of the publications only every k-th gets its window, k
// chosen from the run's events so that they take at most 1,200 fine ticks.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rig/measure/accounting.hpp"

namespace rig {

struct ProcessSeries {
  std::string name;
  std::string role;  // client, gripd, server, proxy, rig
  pid_t pid = 0;
  std::vector<double> cpuCores;     // cores busy over the second before; NaN when not running
  std::vector<double> residentKiB;  // NaN when not running
  double cpuSeconds = 0;            // the latest reading
  std::int64_t residentBytes = 0;
  bool gone = false;
};

class Timeline {
 public:
  static constexpr std::chrono::milliseconds fineStep{100};
  static constexpr std::chrono::seconds openingWindow{30};
  static constexpr std::chrono::seconds publicationWindow{1};
  static constexpr std::size_t publicationTicks = 1200;

  // `events`: how many the run will publish, to spread the fine windows over.
  explicit Timeline(Clock::time_point begun, std::int64_t events = 0);

  // The streams begin to open, and all have (or the wait for them is over).
  // Each returns whether the next fine tick is now sooner than it was: the
  // sampler's timer must then be woken.
  bool openingBegins(Clock::time_point now);
  bool openingEnds(Clock::time_point now);
  // Event `seq` (from 1) was sent at `now`; several endpoints may say so.
  bool published(std::int64_t seq, Clock::time_point now);
  // When the next fine tick is due, on the 100 ms grid from the start and
  // after the last tick; Clock::time_point::max() outside any window.
  Clock::time_point nextFineTick() const;

  // From the next tick on, `pid` is sampled as well.
  void addProcess(std::string name, std::string role, pid_t pid);
  // Takes one sample of everything.
  void tick(Clock::time_point now, const Accounting& accounting);
  // A last sample at the end of the run, unless one was just taken: a CPU
  // share over a few milliseconds says nothing. Later ticks (while the rig
  // stops what it started) take nothing: the series end with the run.
  void finish(Clock::time_point now, const Accounting& accounting);
  // The errors counted once the clients' output was read to its end, in the
  // last sample: the series then add up to the figures.
  void settleErrors(const Accounting& accounting);

  Clock::time_point begun() const { return begun_; }
  // Per tick: its time since the run began, the streams open then, the
  // streams opened and failed so far, the deliveries received so far, and
  // of each error kind the count so far.
  const std::vector<double>& seconds() const { return seconds_; }
  const std::vector<std::int64_t>& streamsOpen() const { return streamsOpen_; }
  const std::vector<std::int64_t>& streamsOpened() const { return streamsOpened_; }
  const std::vector<std::int64_t>& streamsFailed() const { return streamsFailed_; }
  const std::vector<std::uint64_t>& deliveries() const { return deliveries_; }
  const std::map<std::string, std::vector<std::uint64_t>>& errors() const { return errors_; }
  const std::vector<ProcessSeries>& processes() const { return processes_; }

 private:
  Clock::time_point begun_;
  std::vector<double> seconds_;  // of each tick, since the run began
  std::vector<std::int64_t> streamsOpen_;
  std::vector<std::int64_t> streamsOpened_;
  std::vector<std::int64_t> streamsFailed_;
  std::vector<std::uint64_t> deliveries_;                     // received so far
  std::map<std::string, std::vector<std::uint64_t>> errors_;  // kind: count so far, per tick
  std::vector<ProcessSeries> processes_;
  Clock::time_point lastTick_;
  // The fine window in force: ticks every fineStep until then.
  bool extendWindow(Clock::time_point until);
  Clock::time_point fineUntil_;
  std::int64_t publicationStride_ = 1;  // every k-th publication gets a window
  std::int64_t lastWindowed_ = 0;       // the last event that opened one
  bool finished_ = false;
};

}  // namespace rig
