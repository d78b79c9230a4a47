#include "shard.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/core/task.hpp"
#include "platform/io/receive_stamp.hpp"
#include "rig/engine/detail/block.hpp"
#include "rig/engine/detail/stream.hpp"
#include "rig/measure/accounting.hpp"

namespace rig::engine::detail {

namespace asio = boost::asio;

Shard::Shard(std::size_t index, std::size_t shards, const Plan& plan, const Publications& publications,
             const std::atomic<bool>& interrupted, const std::atomic<std::uint64_t>& allowed, const Trace& trace)
    : index_(index),
      shards_(shards),
      plan_(plan),
      publications_(publications),
      interrupted_(interrupted),
      allowed_(allowed),
      trace_(trace) {
  std::uint64_t total = 0;
  for (const Group& g : plan.groups) {
    groupStart_.push_back(total);
    total += static_cast<std::uint64_t>(g.streams);
  }
  std::uint64_t mine = total > index ? (total - index + shards - 1) / shards : 0;
  slots_.resize(mine);
  seen_.resize(static_cast<std::size_t>(plan.events));
  latency_.resize(static_cast<std::size_t>(plan.events));
  tallies_.resize(plan.groups.size());
  for (std::uint32_t local = 0; local < mine; ++local) ++tallies_[groupOf(local)].streams;
}

Shard::~Shard() { stopThread(); }

std::size_t Shard::groupOf(std::uint32_t local) const {
  auto after = std::upper_bound(groupStart_.begin(), groupStart_.end(), globalOf(local));
  return static_cast<std::size_t>(after - groupStart_.begin()) - 1;
}

void Shard::startThread() {
  thread_ = std::thread([this] {
    platform::stampReceivesOnThisThread();
    threadId_ = ::gettid();
    // The streams' reads are taken in passes at least readGap apart, not as
    // each byte comes: a burst of deliveries is then read in a few passes of
    // many sockets each instead of a wake-up for every few, which cost the
    // engine about half its CPU per delivery (bench/engine.sh). The kernel's
    // stamps, not the reads, time the deliveries.
    while (!io_.stopped()) {
      io_.run_one();
      std::this_thread::sleep_for(plan_.readGap);
      io_.poll();
    }
  });
}

void Shard::openStreams(std::int64_t startedNanos) {
  startedNanos_ = startedNanos;
  {
    std::lock_guard lock(mutex_);
    running_ = static_cast<std::int64_t>(slots_.size());
  }
  asio::post(io_, [this] { openMore(); });
}

void Shard::allowMore() {
  asio::post(io_, [this] { openMore(); });
}

// Each stream's frames are made on the thread that holds it.
void Shard::openMore() {
  std::size_t window = std::max<std::size_t>(1, plan_.openingWindow / shards_);
  auto executor = io_.get_executor();
  while (opening_ < window && nextToOpen_ < slots_.size() && globalOf(nextToOpen_) < allowed_.load()) {
    auto local = static_cast<std::uint32_t>(nextToOpen_++);
    ++opening_;
    auto done = [this, local](std::exception_ptr thrown) { finished(local, thrown); };
    asio::co_spawn(executor, holdStream(*this, local), asio::bind_executor(executor, done));
  }
}

void Shard::openingOver() {
  --opening_;
  openMore();
}

bool Shard::waitEnded(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return allEnded_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

double Shard::cpuSeconds() const {
  clockid_t clock;
  timespec t{};
  if (!thread_.joinable()) return cpuAtStop_;
  if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0) return 0;
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Shard::stopThread() {
  if (!thread_.joinable()) return;
  cpuAtStop_ = cpuSeconds();
  guard_.reset();
  io_.stop();
  thread_.join();
}

void Shard::opened(std::uint32_t local) {
  std::int64_t micros = (Clock::now().time_since_epoch().count() - startedNanos_) / 1000;
  {
    std::lock_guard lock(mutex_);
    slots_[local].phase = Phase::Open;
    ++tallies_[groupOf(local)].opened;
    openTimes_.record(micros);
  }
  openingOver();
}

void Shard::failed(std::uint32_t local, const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    slots_[local].phase = Phase::Failed;
    ++tallies_[groupOf(local)].failed;
    addError(errorKind(message), message);
  }
  openingOver();
}

void Shard::ended(std::uint32_t local, const platform::Error& error) {
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[local];
  slot.phase = Phase::Ended;
  GroupTally& tally = tallies_[groupOf(local)];
  ++tally.ended;
  if (!interrupted_.load()) {
    slot.endedEarly = true;
    ++tally.endedEarly;
  }
  if (error && !error.isEof() && !error.isCanceled()) {
    std::string message = "err reading event: " + error.text();
    addError(errorKind(message), message);
  }
}

void Shard::finished(std::uint32_t local, std::exception_ptr thrown) {
  bool wasOpening = false;
  {
    std::lock_guard lock(mutex_);
    if (thrown) {
      // Whatever a library threw ends this stream alone, counted as the client counts an error line.
      Slot& slot = slots_[local];
      GroupTally& tally = tallies_[groupOf(local)];
      if (slot.phase == Phase::Opening) {
        wasOpening = true;
        slot.phase = Phase::Failed;
        ++tally.failed;
      } else if (slot.phase == Phase::Open) {
        slot.phase = Phase::Ended;
        ++tally.ended;
        if (!interrupted_.load()) {
          slot.endedEarly = true;
          ++tally.endedEarly;
        }
      }
      std::string message = "stream ended by an exception: " + platform::exceptionText(thrown);
      addError(errorKind(message), message);
    }
    if (--running_ == 0) allEnded_.notify_all();
  }
  if (wasOpening) openingOver();
}

void Shard::block(std::uint32_t local, std::string_view block, const Arrival& arrival) {
  std::int64_t seq = blockSeq(block);
  std::size_t endpoint = plan_.groups[groupOf(local)].endpoint;
  bool planned = seq >= 1 && seq <= plan_.events;
  std::int64_t sent = planned ? publications_.sentNanos(endpoint, seq) : 0;
  // An event counts only where it was published; its id decides which event
  // it is, its text whether intact.
  bool published = planned && (plan_.stampsFollow || sent != 0);
  bool intact = published && isEventBlock(block, seq, plan_.size);

  std::lock_guard lock(mutex_);
  if (!published) {
    ++delivered_.unexpected;
    addError("event block that the rig did not publish", blockExample(globalOf(local), block));
    return;
  }
  if (!intact) addError("event block that differs from the one published", blockExample(globalOf(local), block));
  auto event = static_cast<std::size_t>(seq - 1);
  std::vector<std::uint64_t>& bits = seen_[event];
  if (bits.empty()) bits.resize((slots_.size() + 63) / 64);
  std::uint64_t mask = std::uint64_t{1} << (local % 64);
  if (bits[local / 64] & mask) {
    ++delivered_.duplicated;
    return;
  }
  bits[local / 64] |= mask;
  Slot& slot = slots_[local];
  if (seq < slot.highest) ++delivered_.outOfOrder;
  slot.highest = std::max(slot.highest, static_cast<std::int32_t>(seq));
  ++slot.got;
  if (!intact) {
    ++delivered_.corrupted;
    return;
  }
  ++delivered_.received;
  if (arrival.kernel) {
    ++kernelStamped_;
    backlog_.record(arrival.backlogNanos / 1000);
  } else {
    ++readTimed_;
  }
  if (sent == 0) {
    unstamped_.push_back(
        Unstamped{static_cast<std::uint32_t>(event), static_cast<std::uint32_t>(endpoint), arrival.nanos});
    return;
  }
  recordLatency(event, (arrival.nanos - sent) / 1000);
}

void Shard::trace(std::uint32_t local, std::string_view block, const Arrival& arrival,
                  const std::string& connection) const {
  trace_.delivery(globalOf(local), blockSeq(block), connection, arrival.realtimeNanos);
}

void Shard::recordLatency(std::size_t event, std::int64_t micros) {
  if (latency_[event].count() == 0) touched_.push_back(static_cast<std::uint32_t>(event));
  latency_[event].record(micros);
}

void Shard::addError(const std::string& kind, std::string_view example) {
  ErrorSample& entry = errors_[kind];
  if (entry.count == 0) entry.example = example;
  ++entry.count;
}

void Shard::collect(Facts& into) {
  std::lock_guard lock(mutex_);
  std::erase_if(unstamped_, [this](const Unstamped& u) {
    std::int64_t sent = publications_.sentNanos(u.endpoint, std::int64_t{u.event} + 1);
    if (sent == 0) return false;
    recordLatency(u.event, (u.nanos - sent) / 1000);
    return true;
  });
  for (std::size_t g = 0; g < tallies_.size(); ++g) {
    GroupTally& to = into.groups[g];
    to.streams += tallies_[g].streams;
    to.opened += tallies_[g].opened;
    to.failed += tallies_[g].failed;
    to.ended += tallies_[g].ended;
    to.endedEarly += tallies_[g].endedEarly;
  }
  into.delivered.received += delivered_.received;
  into.delivered.duplicated += delivered_.duplicated;
  into.delivered.outOfOrder += delivered_.outOfOrder;
  into.delivered.unexpected += delivered_.unexpected;
  into.delivered.corrupted += delivered_.corrupted;
  delivered_ = Delivered();
  for (std::uint32_t event : touched_) {
    into.latency[event].add(latency_[event]);
    latency_[event] = cluster::Histogram();
  }
  touched_.clear();
  into.openTimes.add(openTimes_);
  openTimes_ = cluster::Histogram();
  into.backlog.add(backlog_);
  backlog_ = cluster::Histogram();
  for (auto& [kind, sample] : errors_) {
    ErrorSample& to = into.errors[kind];
    if (to.count == 0) to.example = std::move(sample.example);
    to.count += sample.count;
  }
  errors_.clear();
  into.kernelStamped += kernelStamped_;
  into.readTimed += readTimed_;
  kernelStamped_ = readTimed_ = 0;
}

std::int64_t Shard::openNow() const {
  std::lock_guard lock(mutex_);
  std::int64_t n = 0;
  for (const GroupTally& t : tallies_) n += std::max<std::int64_t>(0, t.opened - t.ended);
  return n;
}

std::uint64_t Shard::lost() const {
  std::lock_guard lock(mutex_);
  std::uint64_t n = 0;
  for (std::uint32_t local = 0; local < slots_.size(); ++local) {
    const Slot& slot = slots_[local];
    if (!slot.endedEarly) continue;
    auto published = static_cast<std::uint64_t>(publications_.count(plan_.groups[groupOf(local)].endpoint));
    if (published > slot.got) n += published - slot.got;
  }
  return n;
}

}  // namespace rig::engine::detail
