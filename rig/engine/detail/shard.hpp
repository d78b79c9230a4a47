#pragma once

// One of the engine's threads with the streams it holds: stream i of the plan
// lives on shard i mod N as its stream i / N. The shard turns what its
// streams read into facts as it comes; the rig's thread collects them.
// Everything the streams record is guarded by one lock, which only the
// shard's own thread and a collect take.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/cancel.hpp"
#include "platform/core/error.hpp"
#include "rig/engine/detail/publications.hpp"
#include "rig/engine/detail/trace.hpp"
#include "rig/engine/engine.hpp"

namespace rig::engine::detail {

// When the bytes that completed a block came, on the steady clock.
struct Arrival {
  std::int64_t nanos = 0;
  std::int64_t backlogNanos = 0;  // from the kernel's stamp to the read; 0 without one
  bool kernel = false;
  std::int64_t realtimeNanos = 0;  // the kernel's stamp as it gave it; 0 without one
};

class Shard {
 public:
  Shard(std::size_t index, std::size_t shards, const Plan& plan, const Publications& publications,
        const std::atomic<bool>& interrupted, const std::atomic<std::uint64_t>& allowed, const Trace& trace);
  ~Shard();

  // From the engine, on any thread.
  void startThread();
  void openStreams(std::int64_t startedNanos);
  // More of the plan's streams may open: the engine's allowance grew.
  void allowMore();
  void cancel() { cancel_.fire(); }
  // Whether every stream's task was over before `deadline`.
  bool waitEnded(Clock::time_point deadline);
  void stopThread();
  void collect(Facts& into);
  std::int64_t openNow() const;
  std::uint64_t lost() const;
  pid_t threadId() const { return threadId_.load(); }
  // CPU time of the shard's thread so far, or all of it once it has stopped.
  double cpuSeconds() const;

  // From the shard's streams, on its thread.
  const std::string& urlOf(std::uint32_t local) const { return plan_.groups[groupOf(local)].url; }
  const platform::Cancel& cancelSignal() const { return cancel_; }
  void opened(std::uint32_t local);
  void failed(std::uint32_t local, const std::string& message);
  void block(std::uint32_t local, std::string_view block, const Arrival& arrival);
  void ended(std::uint32_t local, const platform::Error& error);
  bool traced(std::uint32_t local) const { return trace_.traces(globalOf(local)); }
  void trace(std::uint32_t local, std::string_view block, const Arrival& arrival, const std::string& connection) const;

 private:
  enum class Phase : std::uint8_t { Opening, Open, Ended, Failed };
  struct Slot {
    std::int32_t highest = 0;  // the highest event it received
    std::uint32_t got = 0;     // events it received, intact or not, each once
    Phase phase = Phase::Opening;
    bool endedEarly = false;
  };
  struct Unstamped {
    std::uint32_t event;
    std::uint32_t endpoint;
    std::int64_t nanos;
  };

  std::size_t groupOf(std::uint32_t local) const;
  std::uint64_t globalOf(std::uint32_t local) const { return std::uint64_t{local} * shards_ + index_; }
  void addError(const std::string& kind, std::string_view example);
  void recordLatency(std::size_t event, std::int64_t micros);
  void finished(std::uint32_t local, std::exception_ptr thrown);
  // On the shard's thread: starts streams while fewer than its share of the
  // opening window are opening.
  void openMore();
  void openingOver();

  std::size_t index_;
  std::size_t shards_;
  const Plan& plan_;
  const Publications& publications_;
  const std::atomic<bool>& interrupted_;
  const std::atomic<std::uint64_t>& allowed_;  // streams of the plan, from the first, that may open
  const Trace& trace_;
  std::vector<std::uint64_t> groupStart_;  // the first stream of each group
  std::int64_t startedNanos_ = 0;
  platform::Cancel cancel_;
  std::size_t nextToOpen_ = 0;  // on the shard's thread only, as is opening_
  std::size_t opening_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable allEnded_;
  std::int64_t running_ = 0;  // streams whose task is not over
  std::vector<Slot> slots_;
  std::vector<std::vector<std::uint64_t>> seen_;  // [seq - 1]: a bit per stream, made as the event first comes
  std::vector<GroupTally> tallies_;
  Delivered delivered_;
  std::vector<cluster::Histogram> latency_;  // [seq - 1], since the last collect
  std::vector<std::uint32_t> touched_;       // events whose latency_ is not empty
  std::vector<Unstamped> unstamped_;
  cluster::Histogram openTimes_;
  cluster::Histogram backlog_;
  std::map<std::string, ErrorSample> errors_;
  std::uint64_t kernelStamped_ = 0;
  std::uint64_t readTimed_ = 0;

  std::atomic<pid_t> threadId_{0};
  std::thread thread_;
  double cpuAtStop_ = 0;
  // Last, so that it goes first: the tasks it still holds refer to the rest.
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
};

}  // namespace rig::engine::detail
