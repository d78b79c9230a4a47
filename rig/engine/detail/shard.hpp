#pragma once

// One of the engine's threads with the streams it holds: stream i of the plan
// lives on shard i mod N as its stream i / N. The shard turns what its
// streams read into facts as it comes; the rig's thread collects them.
// Everything the streams record is guarded by one lock, which only the
// shard's own thread and a collect take.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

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
  // Closes every stream and opens it again, paced from `nanos`.
  void reconnect(std::int64_t nanos);
  void churn(double perSecond);
  // The cancel a stream of `local` watches: the life's, or with churn one of its own under it.
  platform::Cancel cancelFor(std::uint32_t local);
  std::int64_t inFlightAtChange() const;
  std::uint64_t changes() const;
  std::optional<std::chrono::nanoseconds> backAfter() const;
  // Whether every stream's task was over before `deadline`.
  bool waitEnded(Clock::time_point deadline);
  void stopThread();
  void collect(Facts& into);
  std::int64_t openNow() const;
  std::uint64_t lost() const;
  std::int64_t skipped() const;
  pid_t threadId() const { return threadId_.load(); }
  // CPU time of the shard's thread so far, or all of it once it has stopped.
  double cpuSeconds() const;

  // From the shard's streams, on its thread.
  const std::string& urlOf(std::uint32_t local) const { return plan_.groups[groupOf(local)].url; }
  bool longPoll() const { return plan_.longPoll; }
  // Long-poll: the client's next poll goes out now.
  void pollSent(std::uint32_t local);
  std::int64_t betweenPolls() const;
  // The current life of the streams: fired at the end of the run, or when
  // they all reconnect.
  const platform::Cancel& cancelSignal() const { return life_; }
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
    bool closing = false;  // closed by the rig, to be opened again
    // Its last change: the last event it received before it closed, and the
    // events published when its next response header came; those between
    // were in flight at the change, not expected of it.
    std::int32_t closedAt = -1;
    std::int32_t openedAt = 0;
    std::int64_t pollSentNanos = 0;  // long-poll: when its current poll went out
    // With stamps that follow: when it opened again, until the stamps of
    // every event published before then are known (settleChanges).
    std::int64_t reopenedNanos = 0;
  };
  struct Unstamped {
    std::uint32_t event;
    std::uint32_t endpoint;
    std::uint32_t group;
    std::int64_t nanos;
  };

  // With stamps that follow, a stream may open again before the stamps of
  // the events published just before reach the engine: once they do, those
  // too were in flight at the change, not skipped. Under the mutex.
  void settleChanges();
  std::size_t groupOf(std::uint32_t local) const;
  std::uint64_t globalOf(std::uint32_t local) const { return std::uint64_t{local} * shards_ + index_; }
  void addError(const std::string& kind, std::string_view example);
  void recordLatency(std::size_t group, std::size_t event, std::int64_t micros);
  // Events of group g's channel among the first `seq`.
  std::int64_t eventsOf(std::size_t g, std::int64_t seq) const {
    return eventsOfChannel(plan_.channels, plan_.groups[g].channel, seq);
  }
  void finished(std::uint32_t local, std::exception_ptr thrown);
  // On the shard's thread: starts streams while fewer than its share of the
  // opening window are opening.
  void openMore();
  // Whether event `seq` of group g's stream `slot` was published while it changed.
  bool inGap(const Slot& slot, std::int64_t seq) const { return seq > slot.closedAt && seq <= slot.openedAt; }
  // Events of group g's stream that it expects among those after `highest`
  // up to `seq`: those of its channel, less its gap.
  std::int64_t expectedBetween(std::size_t g, const Slot& slot, std::int64_t highest, std::int64_t seq) const;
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
  std::size_t unsettled_ = 0;                     // slots whose reopenedNanos is set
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
  std::int64_t skipped_ = 0;  // over the whole run, not since the last collect
  // Long-poll: the events a client missed before a later one it got, which
  // it cannot tell from those published while it was between two polls.
  std::int64_t betweenPolls_ = 0;
  platform::Cancel life_;
  platform::Cancel::Registration lifeEnds_;
  std::vector<std::uint32_t> reopen_;  // on the shard's thread only: slots closed, to be opened again
  std::size_t reopened_ = 0;           // of them, since the reconnect began
  std::int64_t reconnectNanos_ = 0;    // 0: none
  std::int64_t down_ = 0;              // streams closed by the rig and not open again yet
  std::int64_t lastBackNanos_ = 0;
  std::int64_t inFlight_ = 0;
  std::uint64_t changes_ = 0;  // streams closed by the rig that opened again
  // With churn, on the shard's thread only: each stream's own cancel, the
  // next slot to close, and how many closes a second.
  std::vector<platform::Cancel> streamCancel_;
  std::vector<platform::Cancel::Registration> streamUnderLife_;
  std::size_t churnNext_ = 0;
  double churnRate_ = 0;
  void churnOne();
  std::vector<std::uint64_t> groupReceived_;
  std::vector<cluster::Histogram> groupLatency_;

  std::atomic<pid_t> threadId_{0};
  std::thread thread_;
  double cpuAtStop_ = 0;
  // Last, so that it goes first: the tasks it still holds refer to the rest.
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  // Waits for the next paced opening; before io_, so that it goes first.
  boost::asio::steady_timer pace_{io_};
  boost::asio::steady_timer churnTimer_{io_};
};

}  // namespace rig::engine::detail
