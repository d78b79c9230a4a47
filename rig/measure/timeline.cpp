/*
 * Samples a run into parallel series, one entry per tick, with NaN where a process has no reading,
 * so that one index means one moment throughout. Openings and chosen publications move the end of
 * the fine-tick window; nextFineTick gives the next moment due, and tick takes the sample. After
 * finish no sample is added, but settleErrors can still correct the last error counts.
 */
#include "rig/measure/timeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "rig/process/sampler.hpp"

namespace rig {

namespace {

constexpr double none = std::numeric_limits<double>::quiet_NaN();

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

Timeline::Timeline(Clock::time_point begun, std::int64_t events) : begun_(begun), lastTick_(begun), fineUntil_(begun) {
  processes_.push_back(ProcessSeries{"rig", "rig", getpid(), {}, {}, 0, 0, false});
  auto ticksEach = static_cast<std::int64_t>(publicationWindow / fineStep);
  auto budget = static_cast<std::int64_t>(publicationTicks);
  // Rounded up to stay within the budget: if a window held 10 ticks and the budget were 1000, 250
  // events would give (2500 + 999) / 1000 = 3.
  publicationStride_ = std::max<std::int64_t>(1, (events * ticksEach + budget - 1) / budget);
}

// True only when the next fine tick moved earlier, as from none (time_point::max()) to some;
// lengthening a window already running gives false.
bool Timeline::extendWindow(Clock::time_point until) {
  Clock::time_point before = nextFineTick();
  fineUntil_ = std::max(fineUntil_, until);
  return nextFineTick() < before;
}

bool Timeline::openingBegins(Clock::time_point now) { return extendWindow(now + openingWindow); }

// The opening's window ends a second after the last stream opened, however
// long it was meant to last: no more than the rest of the run has, after it.
bool Timeline::openingEnds(Clock::time_point now) {
  fineUntil_ = std::min(fineUntil_, now + publicationWindow);
  return extendWindow(now + publicationWindow);
}

bool Timeline::published(std::int64_t seq, Clock::time_point now) {
  // The first event, then every k-th: event 1, 1 + k, 1 + 2k ...
  if (seq <= lastWindowed_ || (seq - 1) % publicationStride_ != 0) return false;
  lastWindowed_ = seq;
  return extendWindow(now + publicationWindow);
}

Clock::time_point Timeline::nextFineTick() const {
  // Steps lie on a grid from begun_, so a late tick skips the missed ones: with a 100 ms step, a
  // last tick at 250 ms gives 2 + 1 = 3, so 300 ms.
  auto steps = (lastTick_ - begun_) / fineStep + 1;
  Clock::time_point next = begun_ + steps * fineStep;
  return next <= fineUntil_ && !finished_ ? next : Clock::time_point::max();
}

void Timeline::addProcess(std::string name, std::string role, pid_t pid) {
  ProcessSeries series{std::move(name), std::move(role), pid, {}, {}, 0, 0, false};
  series.cpuCores.assign(seconds_.size(), none);
  series.residentKiB.assign(seconds_.size(), none);
  processes_.push_back(std::move(series));
}

void Timeline::tick(Clock::time_point now, const Accounting& accounting) {
  if (finished_) return;
  double interval = secondsBetween(lastTick_, now);
  lastTick_ = now;
  seconds_.push_back(secondsBetween(begun_, now));
  std::int64_t open = 0;
  for (const ProcessTally& t : accounting.processes()) open += std::max<std::int64_t>(0, t.opened - t.ended);
  streamsOpen_.push_back(open);
  std::int64_t opened = 0, failed = 0;
  for (const ProcessTally& t : accounting.processes()) {
    opened += t.opened;
    failed += t.failed;
  }
  streamsOpened_.push_back(opened);
  streamsFailed_.push_back(failed);
  deliveries_.push_back(accounting.deliveries().received);
  for (const auto& [kind, entry] : accounting.errors()) {
    std::vector<std::uint64_t>& counts = errors_[kind];
    // A kind first seen at this tick gets zeros for the earlier ones.
    counts.resize(seconds_.size() - 1, 0);
    counts.push_back(entry.count);
  }
  for (ProcessSeries& p : processes_) {
    std::optional<ProcessUsage> usage = p.gone ? std::nullopt : readUsage(p.pid);
    if (!usage) {
      // A failed read is final once the series has any entry, NaN padding included: the pid is not
      // read again.
      p.gone = p.gone || !p.cpuCores.empty();
      p.cpuCores.push_back(none);
      p.residentKiB.push_back(none);
      continue;
    }
    // CPU use needs an earlier reading to subtract. Memory tells whether there was one, since
    // cpuCores is still NaN after the first.
    bool first = p.residentKiB.empty() || std::isnan(p.residentKiB.back());
    double busy = first ? usage->cpuSeconds : usage->cpuSeconds - p.cpuSeconds;
    p.cpuCores.push_back(!first && interval > 0 ? busy / interval : none);
    p.residentKiB.push_back(static_cast<double>(usage->residentBytes) / 1024.0);
    p.cpuSeconds = usage->cpuSeconds;
    p.residentBytes = usage->residentBytes;
  }
}

void Timeline::finish(Clock::time_point now, const Accounting& accounting) {
  if (seconds_.empty() || now - lastTick_ >= std::chrono::milliseconds(500)) tick(now, accounting);
  finished_ = true;
}

void Timeline::settleErrors(const Accounting& accounting) {
  if (seconds_.empty()) return;
  for (const auto& [kind, entry] : accounting.errors()) {
    std::vector<std::uint64_t>& counts = errors_[kind];
    // Errors logged since the last tick are put on it: counts 2, 5 with a final 7 become 2, 7.
    counts.resize(seconds_.size(), counts.empty() ? 0 : counts.back());
    counts.back() = entry.count;
  }
}

}  // namespace rig
