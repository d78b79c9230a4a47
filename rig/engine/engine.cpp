/*
 * Splits a plan's streams among shards, one per thread, and stands in front of them as one object.
 * The shards share the publication stamps, the trace and two atomics by reference, so published()
 * and interrupted() reach them without a call, while opening, reconnecting, churning and stopping
 * go to the shards in turn. Queries ask each shard and add up or combine the answers. Construction
 * starts the threads, start() opens streams, and stop() or the destructor cancels the shards
 * before stopping their threads.
 */
#include "rig/engine/engine.hpp"

#include "rig/engine/detail/publications.hpp"
#include "rig/engine/detail/shard.hpp"
#include "rig/engine/detail/trace.hpp"

namespace rig::engine {

namespace {

std::size_t threadsOf(const Plan& plan) { return std::max<std::size_t>(1, plan.threads); }

}  // namespace

// The parameter is moved from at once, so whatever follows reads plan_. The table of publications
// gets at least one endpoint and one event, even for an empty plan.
Engine::Engine(Plan plan)
    : plan_(std::move(plan)),
      publications_(std::make_unique<detail::Publications>(std::max<std::size_t>(1, plan_.endpoints),
                                                           std::max<std::int64_t>(1, plan_.events))),
      trace_(std::make_unique<detail::Trace>()) {
  std::size_t n = threadsOf(plan_);
  for (std::size_t i = 0; i < n; ++i)
    shards_.push_back(std::make_unique<detail::Shard>(i, n, plan_, *publications_, interrupted_, allowed_, *trace_));
  // Threads start after the last shard is built, so a failure while building one leaves no thread
  // running.
  for (auto& shard : shards_) shard->startThread();
}

// Cancelling the whole set first lets the shards wind down side by side. After stop() both calls
// come a second time, so a shard must bear being cancelled and stopped twice.
Engine::~Engine() {
  for (auto& shard : shards_) shard->cancel();
  for (auto& shard : shards_) shard->stopThread();
}

void Engine::start(std::uint64_t allowed) {
  // The limit is stored before the shards are told to open, and one reading of the clock serves
  // them all as the common start.
  allowed_ = allowed;
  std::int64_t now = Clock::now().time_since_epoch().count();
  for (auto& shard : shards_) shard->openStreams(now);
}

void Engine::allow(std::uint64_t allowed) {
  // The limit can only grow: after allow(500), allow(300) changes nothing.
  if (allowed <= allowed_.load()) return;
  allowed_ = allowed;
  for (auto& shard : shards_) shard->allowMore();
}

void Engine::published(std::size_t endpoint, std::int64_t seq, Clock::time_point sent) {
  // With 100 planned events, numbers 1 to 100 pass, while 0 and 101 are dropped silently.
  if (endpoint >= plan_.endpoints || seq < 1 || seq > plan_.events) return;
  publications_->stamp(endpoint, seq, std::max<std::int64_t>(1, sent.time_since_epoch().count()));
}

void Engine::interrupted() { interrupted_ = true; }

void Engine::reconnect() {
  std::int64_t now = Clock::now().time_since_epoch().count();
  for (auto& shard : shards_) shard->reconnect(now);
}

void Engine::churn(double perSecond) {
  // Each shard takes an equal share: 10 per second over 4 shards is 2.5 each. There is at least
  // one shard, so the division holds.
  for (auto& shard : shards_) shard->churn(perSecond / static_cast<double>(shards_.size()));
}

std::uint64_t Engine::changes() const {
  std::uint64_t n = 0;
  for (const auto& shard : shards_) n += shard->changes();
  return n;
}

std::uint64_t Engine::inFlightAtChange() const {
  std::int64_t n = 0;
  for (const auto& shard : shards_) n += shard->inFlightAtChange();
  // The floor applies to the signed total, not to each shard: 5 and -2 give 3.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, n));
}

std::optional<std::chrono::nanoseconds> Engine::backAfter() const {
  std::optional<std::chrono::nanoseconds> last;
  for (const auto& shard : shards_) {
    std::optional<std::chrono::nanoseconds> back = shard->backAfter();
    // One shard without an answer leaves the whole without one; otherwise the slowest shard
    // decides.
    if (!back) return std::nullopt;
    last = std::max(last.value_or(*back), *back);
  }
  return last;
}

void Engine::stop(std::chrono::milliseconds limit) {
  // Set before the cancels, so that streams ended by them do not count as ending early.
  interrupted_ = true;
  for (auto& shard : shards_) shard->cancel();
  // One deadline for the whole set keeps the wait within the limit, however many shards there are.
  Clock::time_point deadline = Clock::now() + limit;
  for (auto& shard : shards_) shard->waitEnded(deadline);
  for (auto& shard : shards_) shard->stopThread();
}

Facts Engine::collect() {
  Facts facts;
  facts.groups.resize(plan_.groups.size());
  facts.latency.resize(static_cast<std::size_t>(plan_.events));
  // Without perGroup these two stay empty, and Feed::take then passes no target figures on.
  if (plan_.perGroup) {
    facts.groupReceived.resize(plan_.groups.size());
    facts.groupLatency.resize(plan_.groups.size());
  }
  for (auto& shard : shards_) shard->collect(facts);
  return facts;
}

std::int64_t Engine::openNow() const {
  std::int64_t n = 0;
  for (const auto& shard : shards_) n += shard->openNow();
  return n;
}

std::uint64_t Engine::lost() const {
  std::uint64_t n = 0;
  for (const auto& shard : shards_) n += shard->lost();
  return n;
}

std::uint64_t Engine::skipped() const {
  std::int64_t n = 0;
  for (const auto& shard : shards_) n += shard->skipped();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, n));
}

std::uint64_t Engine::betweenPolls() const {
  std::int64_t n = 0;
  for (const auto& shard : shards_) n += shard->betweenPolls();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, n));
}

std::vector<pid_t> Engine::threadIds() const {
  std::vector<pid_t> ids;
  for (const auto& shard : shards_) ids.push_back(shard->threadId());
  return ids;
}

std::vector<double> Engine::threadCpuSeconds() const {
  std::vector<double> seconds;
  for (const auto& shard : shards_) seconds.push_back(shard->cpuSeconds());
  return seconds;
}

double Engine::cpuSeconds() const {
  double sum = 0;
  for (double s : threadCpuSeconds()) sum += s;
  return sum;
}

}  // namespace rig::engine
