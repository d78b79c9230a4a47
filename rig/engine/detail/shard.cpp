/*
 * Holds one shard's part of the engine's streams on a thread of its own and counts what reaches
 * them. openMore() starts a coroutine per stream, a window at a time; a stream's progress comes in
 * through opened() or failed(), block(), ended() and at last finished(), which counts it out or
 * queues it to open again. The steps that drive streams are posted to io_ and so run on that
 * thread, while slots and counts lie under mutex_ for other threads to read. Reconnects and churn
 * mark a stream as closing before they close it, which is how its end is told from a loss.
 */
#include "rig/engine/detail/shard.hpp"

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
#include "rig/measure/latency.hpp"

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
  // The shard holds global streams index, index + shards and so on below the total: of 10 streams
  // over 4 shards, shard 1 holds 1, 5 and 9, and (10 - 1 + 3) / 4 gives 3. The test comes first
  // because the unsigned subtraction would wrap for a shard beyond the last stream.
  std::uint64_t mine = total > index ? (total - index + shards - 1) / shards : 0;
  slots_.resize(mine);
  seen_.resize(static_cast<std::size_t>(plan.events));
  latency_.resize(static_cast<std::size_t>(plan.events));
  tallies_.resize(plan.groups.size());
  if (plan.perGroup) {
    groupReceived_.resize(plan.groups.size());
    groupLatency_.resize(plan.groups.size());
  }
  // groupOf() searches groupStart_, so this has to follow the loop that fills it.
  for (std::uint32_t local = 0; local < mine; ++local) ++tallies_[groupOf(local)].streams;
  // Ending the run also ends the current life, the cancel that the streams share until the next
  // reconnect replaces it.
  lifeEnds_ = cancel_.onFire([life = life_]() mutable { life.fire(); });
}

// Closes every open stream at once, so that each opens again under a new life. The old life is
// kept aside and fired last: by then the slots are marked closing, which ended() looks for, and
// streams that open again take the new life rather than one already fired.
void Shard::reconnect(std::int64_t nanos) {
  asio::post(io_, [this, nanos] {
    platform::Cancel old = life_;
    {
      std::lock_guard lock(mutex_);
      if (cancel_.fired()) return;
      reconnectNanos_ = nanos;
      // Streams that churn closed and that wait to open again keep their turn.
      reopen_.erase(reopen_.begin(), reopen_.begin() + static_cast<std::ptrdiff_t>(reopened_));
      reopened_ = 0;
      for (Slot& slot : slots_) {
        if (slot.phase != Phase::Open) continue;
        slot.closing = true;
        ++down_;
      }
      // With nothing to wait for, the shard counts as back at the moment of the reconnect;
      // otherwise 0 stands until opened() brings the last stream back.
      lastBackNanos_ = down_ == 0 ? nanos : 0;
      life_ = platform::Cancel();
      lifeEnds_ = cancel_.onFire([life = life_]() mutable { life.fire(); });
    }
    // Fired after the lock is released, since the streams it ends report through ended(), which
    // takes mutex_.
    old.fire();
  });
}

// The cancel a stream is to be held under. Without churn the shared life will do; with churn each
// stream needs its own, so that one can be closed alone, and that one is tied to the life so that
// a reconnect or the run's end still reaches it.
platform::Cancel Shard::cancelFor(std::uint32_t local) {
  if (!plan_.churn) return life_;
  if (streamCancel_.empty()) {
    streamCancel_.resize(slots_.size());
    streamUnderLife_.resize(slots_.size());
  }
  platform::Cancel own;
  streamUnderLife_[local] = life_.onFire([own]() mutable { own.fire(); });
  streamCancel_[local] = own;
  return own;
}

// Sets a new rate from any thread by posting to the shard's own; the pending wait is dropped so
// that the new rate applies at once, and a rate of 0 stops the churn.
void Shard::churn(double perSecond) {
  asio::post(io_, [this, perSecond] {
    churnRate_ = perSecond;
    churnTimer_.cancel();
    if (churnRate_ > 0) churnOne();
  });
}

// Closes the next open stream in turn, then waits its share of a second.
void Shard::churnOne() {
  platform::Cancel close;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    if (cancel_.fired() || churnRate_ <= 0) return;
    // At most one round over the slots, so a shard with no stream fit to close gives up and tries
    // again after the wait. churnNext_ carries on from the last one closed, which spreads the
    // closings over all streams.
    for (std::size_t tried = 0; tried < slots_.size() && !found; ++tried) {
      std::size_t local = churnNext_++ % slots_.size();
      Slot& slot = slots_[local];
      if (slot.phase != Phase::Open || slot.closing || local >= streamCancel_.size()) continue;
      slot.closing = true;
      ++down_;
      close = streamCancel_[local];
      found = true;
    }
  }
  if (found) close.fire();
  // A rate of 50 a second waits 20 ms.
  churnTimer_.expires_after(std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / churnRate_)));
  churnTimer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) churnOne();
  });
}

std::uint64_t Shard::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

// Notes when a long-poll client's current poll went out, which betweenPolls() compares with the
// publish stamps.
void Shard::pollSent(std::uint32_t local) {
  std::lock_guard lock(mutex_);
  slots_[local].pollSentNanos = Clock::now().time_since_epoch().count();
}

// The gaps before a later event, and of each client still polling the
// events after its last that were published before its current poll went
// out: those it certainly was between polls for. Later ones may have been
// dropped, and stay missing.
std::int64_t Shard::betweenPolls() const {
  std::lock_guard lock(mutex_);
  std::int64_t n = betweenPolls_;
  for (std::uint32_t local = 0; local < slots_.size() && plan_.longPoll; ++local) {
    const Slot& slot = slots_[local];
    if (slot.phase != Phase::Open) continue;
    std::size_t group = groupOf(local);
    std::size_t endpoint = plan_.groups[group].endpoint;
    std::int64_t published = publications_.count(endpoint);
    // With highest 5, three later events published and the current poll sent after 6 and 7 but
    // before 8, this adds 6 and 7 and stops at 8. Stopping at the first is enough because events
    // are stamped in order. The difference of eventsOf() leaves out events of other channels.
    for (std::int64_t seq = slot.highest + 1; seq <= published; ++seq) {
      std::int64_t sent = publications_.sentNanos(endpoint, seq);
      if (sent == 0 || sent >= slot.pollSentNanos) break;
      n += eventsOf(group, seq) - eventsOf(group, seq - 1);
    }
  }
  return n;
}

std::int64_t Shard::inFlightAtChange() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

// Empty until a reconnect has been made and no stream of the shard is still down.
std::optional<std::chrono::nanoseconds> Shard::backAfter() const {
  std::lock_guard lock(mutex_);
  if (reconnectNanos_ == 0 || down_ > 0 || lastBackNanos_ == 0) return std::nullopt;
  return std::chrono::nanoseconds(lastBackNanos_ - reconnectNanos_);
}

// How many events after highest, up to and including seq, the stream was due: the group's events
// in that range less those published while the stream was closed. Where every event is the
// group's, highest 10 and seq 20 with the stream closed at 10 and open again at 14 give 10 - 4 =
// 6.
std::int64_t Shard::expectedBetween(std::size_t g, const Slot& slot, std::int64_t highest, std::int64_t seq) const {
  if (seq <= highest) return 0;
  std::int64_t n = eventsOf(g, seq) - eventsOf(g, highest);
  if (slot.closedAt >= 0) {
    // The closed span is cut to the range asked about, so that no event is subtracted that was not
    // counted above.
    std::int64_t from = std::max<std::int64_t>(highest, slot.closedAt);
    std::int64_t to = std::min<std::int64_t>(seq, slot.openedAt);
    if (to > from) n -= eventsOf(g, to) - eventsOf(g, from);
  }
  return n;
}

Shard::~Shard() { stopThread(); }

std::size_t Shard::groupOf(std::uint32_t local) const {
  // Finds the first group that starts after the stream and steps back one: with starts 0, 3 and 7,
  // stream 5 finds 7 and so belongs to group 1. A group without streams shares its start with the
  // next and is passed over.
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
      // run_one() blocks until a handler is ready; after the gap, poll() runs whatever has become
      // ready meanwhile without waiting.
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
    // Set before anything is posted, because finished() counts it down and waitEnded() takes 0 to
    // mean that all streams are done.
    running_ = static_cast<std::int64_t>(slots_.size());
  }
  asio::post(io_, [this] { openMore(); });
}

// Raising allowed_ starts nothing by itself; this call makes the shard look at it again.
void Shard::allowMore() {
  asio::post(io_, [this] { openMore(); });
}

// Each stream's frames are made on the thread that holds it.
void Shard::openMore() {
  // The window is shared out among the shards, with at least one place each: 100 over 8 shards
  // gives 12 at a time.
  std::size_t window = std::max<std::size_t>(1, plan_.openingWindow / shards_);
  auto executor = io_.get_executor();
  // Streams closed by a reconnect open again first, paced from its start.
  while (opening_ < window && reopened_ < reopen_.size()) {
    if (plan_.openRate > 0) {
      // Shards take turns in the pacing as if they shared one queue: with 4 shards at 1000 a
      // second, shard 1 opens its third stream (reopened_ 2) at place 2 * 4 + 1 = 9, so 9 ms after
      // the reconnect.
      auto due = Clock::time_point(std::chrono::nanoseconds(
          reconnectNanos_ +
          static_cast<std::int64_t>(static_cast<double>(reopened_ * shards_ + index_) * 1e9 / plan_.openRate)));
      if (due > Clock::now()) {
        // Setting the expiry cancels an earlier wait on the timer, whose handler then sees an
        // error and does nothing; repeated calls of openMore() so leave one wait pending.
        pace_.expires_at(due);
        pace_.async_wait([this](boost::system::error_code ec) {
          if (!ec) openMore();
        });
        return;
      }
    }
    std::uint32_t local = reopen_[reopened_++];
    ++opening_;
    auto done = [this, local](std::exception_ptr thrown) { finished(local, thrown); };
    // Binding the handler to the executor brings finished() back to the shard's thread, where
    // opening_ and reopen_ are used without a lock.
    asio::co_spawn(executor, holdStream(*this, local), asio::bind_executor(executor, done));
  }
  while (opening_ < window && nextToOpen_ < slots_.size() && globalOf(nextToOpen_) < allowed_.load()) {
    if (plan_.openRate > 0) {
      // Global stream i is due i / rate after the start.
      auto due = Clock::time_point(std::chrono::nanoseconds(
          startedNanos_ +
          static_cast<std::int64_t>(static_cast<double>(globalOf(static_cast<std::uint32_t>(nextToOpen_))) * 1e9 /
                                    plan_.openRate)));
      if (due > Clock::now()) {
        pace_.expires_at(due);
        pace_.async_wait([this](boost::system::error_code ec) {
          if (!ec) openMore();
        });
        return;
      }
    }
    auto local = static_cast<std::uint32_t>(nextToOpen_++);
    ++opening_;
    auto done = [this, local](std::exception_ptr thrown) { finished(local, thrown); };
    asio::co_spawn(executor, holdStream(*this, local), asio::bind_executor(executor, done));
  }
}

// Gives back a place in the opening window and fills it at once. It must be called once per stream
// started, when its opening is decided either way, and on the shard's thread.
void Shard::openingOver() {
  --opening_;
  openMore();
}

// True once every stream has finished, false if the deadline comes first.
bool Shard::waitEnded(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return allEnded_.wait_until(lock, deadline, [this] { return running_ == 0; });
}

double Shard::cpuSeconds() const {
  clockid_t clock;
  timespec t{};
  // A joined thread has no CPU clock to ask any more, so the figure taken by stopThread() answers
  // from then on.
  if (!thread_.joinable()) return cpuAtStop_;
  if (pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0) return 0;
  if (clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// May be called again, as the destructor does: a thread already joined is left alone. The CPU time
// is read first, while the thread still exists.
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
    Slot& slot = slots_[local];
    slot.phase = Phase::Open;
    if (slot.closing) {
      // Back after a reconnect: what was published meanwhile is not expected of it.
      std::size_t g = groupOf(local);
      slot.closing = false;
      // No fewer than it had received: with stamps that follow, some it received may not be stamped yet.
      slot.openedAt = std::max(slot.closedAt, static_cast<std::int32_t>(publications_.count(plan_.groups[g].endpoint)));
      // Closed after event 40 and back when 43 are known, a stream has 41 to 43 in flight, those
      // of its group's channel counted.
      inFlight_ += eventsOf(g, slot.openedAt) - eventsOf(g, slot.closedAt);
      if (plan_.stampsFollow) {
        // When stamps arrive late, count() may be behind at this moment, so the slot is marked for
        // settleChanges() to correct. A slot still marked from an earlier change is not counted
        // twice.
        unsettled_ += slot.reopenedNanos == 0;
        slot.reopenedNanos = Clock::now().time_since_epoch().count();
      }
      ++changes_;
      if (--down_ == 0) lastBackNanos_ = Clock::now().time_since_epoch().count();
    } else {
      ++tallies_[groupOf(local)].opened;
      openTimes_.record(micros);
    }
  }
  openingOver();
}

// A stream that could not open. On its first try it counts as failed; one that had been open
// before counts as ended, so that opened less ended stays the number of streams held, as openNow()
// needs.
void Shard::failed(std::uint32_t local, const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[local];
    slot.phase = Phase::Failed;
    GroupTally& tally = tallies_[groupOf(local)];
    if (slot.closing) {
      // It did not come back: a stream that ended, early unless the run was ending it.
      slot.closing = false;
      --down_;
      ++tally.ended;
      bool ending = interrupted_.load() || cancel_.fired();
      if (!ending) {
        // Marks the stream for lost(), which then counts the events it was still due.
        slot.endedEarly = true;
        ++tally.endedEarly;
        addError(errorKind(message), message);
      }
    } else {
      ++tally.failed;
      addError(errorKind(message), message);
    }
  }
  openingOver();
}

// An open stream is over. One closed on purpose goes back to Opening with closing still set, the
// pair finished() looks for to queue it again, and enters no tally; any other has ended for good.
void Shard::ended(std::uint32_t local, const platform::Error& error) {
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[local];
  if (slot.closing && !cancel_.fired()) {
    // What had not come by the close was in flight: the rig stopped reading.
    slot.closedAt = slot.highest;
    slot.phase = Phase::Opening;
    return;
  }
  slot.phase = Phase::Ended;
  GroupTally& tally = tallies_[groupOf(local)];
  ++tally.ended;
  // Streams that end once the run is interrupted are expected to, so they are not early and owe no
  // events.
  if (!interrupted_.load()) {
    slot.endedEarly = true;
    ++tally.endedEarly;
  }
  if (error && !error.isEof() && !error.isCanceled()) {
    std::string message = "err reading event: " + error.text();
    addError(errorKind(message), message);
  }
}

// The last step of a stream's coroutine, after a normal return or an exception. Only an exception
// needs its tallies kept here.
void Shard::finished(std::uint32_t local, std::exception_ptr thrown) {
  bool wasOpening = false;
  bool requeued = false;
  {
    std::lock_guard lock(mutex_);
    if (thrown) {
      // Whatever a library threw ends this stream alone, counted as the client counts an error line.
      Slot& slot = slots_[local];
      GroupTally& tally = tallies_[groupOf(local)];
      if (slot.phase == Phase::Opening) {
        // The exception came before the opening was decided, so the place in the window is still
        // taken and is given back below.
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
    // A stream queued again is not taken off running_, so waitEnded() does not see the shard as
    // done while one is between two lives.
    if (!thrown && slots_[local].closing && slots_[local].phase == Phase::Opening && !cancel_.fired()) {
      reopen_.push_back(local);
      requeued = true;
    } else if (--running_ == 0) {
      allEnded_.notify_all();
    }
  }
  if (wasOpening) openingOver();
  if (requeued) openMore();
}

// Sorts one event block into the counts: not published, another channel's, a repeat, corrupted or
// received. Each stream's gaps are kept up to date on the way, before the text's condition
// matters, because a corrupted event did arrive and is not missing.
void Shard::block(std::uint32_t local, std::string_view block, const Arrival& arrival) {
  std::int64_t seq = blockSeq(block);
  std::size_t group = groupOf(local);
  std::size_t endpoint = plan_.groups[group].endpoint;
  // The range check also guards the indexing of the stamps and of seen_ below.
  bool planned = seq >= 1 && seq <= plan_.events;
  std::int64_t sent = planned ? publications_.sentNanos(endpoint, seq) : 0;
  // An event counts only where it was published; its id decides which event
  // it is, its text whether intact.
  bool published = planned && (plan_.stampsFollow || sent != 0);
  // The text is compared before the lock is taken, which keeps that work out of the time other
  // threads may wait.
  bool intact = published && isEventBlock(block, seq, plan_.size);

  std::lock_guard lock(mutex_);
  if (!published) {
    ++delivered_.unexpected;
    addError("event block that the rig did not publish", blockExample(globalOf(local), block));
    return;
  }
  if (eventsOf(group, seq) == eventsOf(group, seq - 1)) {
    ++delivered_.unexpected;
    addError("event published to another channel", blockExample(globalOf(local), block));
    return;
  }
  if (!intact) addError("event block that differs from the one published", blockExample(globalOf(local), block));
  auto event = static_cast<std::size_t>(seq - 1);
  std::vector<std::uint64_t>& bits = seen_[event];
  // One bit per stream, made when an event first arrives: 130 streams need 3 words, and stream 70
  // is bit 6 of word 1.
  if (bits.empty()) bits.resize((slots_.size() + 63) / 64);
  std::uint64_t mask = std::uint64_t{1} << (local % 64);
  if (bits[local / 64] & mask) {
    ++delivered_.duplicated;
    return;
  }
  bits[local / 64] |= mask;
  Slot& slot = slots_[local];
  // The stream's events between its highest and this one are missing:
  // skipped, until one comes after all, out of order.
  if (inGap(slot, seq)) {
    --inFlight_;  // in flight at the change, and it came after all
    if (seq < slot.highest) ++delivered_.outOfOrder;
  } else if (seq < slot.highest) {
    // From highest 5, event 9 adds 6, 7 and 8 to the missing; if 7 comes later, it counts as out
    // of order and is taken off again. Long-poll gaps go to betweenPolls_, others to skipped_.
    ++delivered_.outOfOrder;
    --(plan_.longPoll ? betweenPolls_ : skipped_);
  } else {
    (plan_.longPoll ? betweenPolls_ : skipped_) += expectedBetween(group, slot, slot.highest, seq - 1);
  }
  slot.highest = std::max(slot.highest, static_cast<std::int32_t>(seq));
  ++slot.got;
  if (!intact) {
    ++delivered_.corrupted;
    return;
  }
  ++delivered_.received;
  if (plan_.perGroup) ++groupReceived_[group];
  if (arrival.kernel) {
    ++kernelStamped_;
    backlog_.record(arrival.backlogNanos / 1000);
  } else {
    ++readTimed_;
  }
  // Received, but its publish stamp has yet to come: the arrival is kept until collect() finds the
  // stamp and can work out the latency.
  if (sent == 0) {
    unstamped_.push_back(Unstamped{static_cast<std::uint32_t>(event), static_cast<std::uint32_t>(endpoint),
                                   static_cast<std::uint32_t>(group), arrival.nanos});
    return;
  }
  recordLatency(group, event, latencyMicros(sent, arrival.nanos));
}

// Reads no counts or slots, so it takes no lock.
void Shard::trace(std::uint32_t local, std::string_view block, const Arrival& arrival,
                  const std::string& connection) const {
  trace_.delivery(globalOf(local), blockSeq(block), connection, arrival.realtimeNanos);
}

void Shard::recordLatency(std::size_t group, std::size_t event, std::int64_t micros) {
  if (plan_.perGroup) groupLatency_[group].record(micros);
  // Tested before recording, so an event enters touched_ once between two collections and
  // collect() need not look through all events.
  if (latency_[event].count() == 0) touched_.push_back(static_cast<std::uint32_t>(event));
  latency_[event].record(micros);
}

// Keeps the first example of each kind and counts the rest. The caller holds mutex_.
void Shard::addError(const std::string& kind, std::string_view example) {
  ErrorSample& entry = errors_[kind];
  if (entry.count == 0) entry.example = example;
  ++entry.count;
}

// Corrects openedAt for streams that opened again before all stamps were known. It moves forward
// over each event stamped before the reopening and counts it as in flight unless it came. If 41
// was known at the reopening and later stamps show 42 and 43 sent before it and 44 after, openedAt
// goes from 41 to 43. An unknown stamp stops the walk until the next collection.
void Shard::settleChanges() {
  for (std::uint32_t local = 0; unsettled_ > 0 && local < slots_.size(); ++local) {
    Slot& slot = slots_[local];
    if (slot.reopenedNanos == 0) continue;
    std::size_t g = groupOf(local);
    std::size_t endpoint = plan_.groups[g].endpoint;
    for (;;) {
      std::int64_t seq = std::int64_t{slot.openedAt} + 1;
      std::int64_t sent = seq <= plan_.events ? publications_.sentNanos(endpoint, seq) : 0;
      if (sent == 0 && seq <= plan_.events) break;  // not known yet
      if (seq > plan_.events || sent >= slot.reopenedNanos) {
        slot.reopenedNanos = 0;
        --unsettled_;
        break;
      }
      slot.openedAt = static_cast<std::int32_t>(seq);
      if (eventsOf(g, seq) == eventsOf(g, seq - 1)) continue;
      const std::vector<std::uint64_t>& bits = seen_[static_cast<std::size_t>(seq - 1)];
      bool came = !bits.empty() && (bits[local / 64] & (std::uint64_t{1} << (local % 64)));
      if (came) continue;
      ++inFlight_;
      // A later event came first: it was counted missing on the way then.
      if (seq < slot.highest) --(plan_.longPoll ? betweenPolls_ : skipped_);
    }
  }
}

// Adds the shard's figures to the given facts. The group tallies are running totals, added whole
// at each call; deliveries, latencies, opening times, errors and stamp counts are handed over and
// start again from nothing.
void Shard::collect(Facts& into) {
  std::lock_guard lock(mutex_);
  settleChanges();
  // Records the latencies whose stamps have come, ahead of the handover below, so that they go out
  // with this collection.
  std::erase_if(unstamped_, [this](const Unstamped& u) {
    std::int64_t sent = publications_.sentNanos(u.endpoint, std::int64_t{u.event} + 1);
    if (sent == 0) return false;
    recordLatency(u.group, u.event, latencyMicros(sent, u.nanos));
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
  for (std::size_t g = 0; g < groupReceived_.size(); ++g) {
    into.groupReceived[g] += std::exchange(groupReceived_[g], 0);
    into.groupLatency[g].add(std::exchange(groupLatency_[g], cluster::Histogram()));
  }
}

std::int64_t Shard::skipped() const {
  std::lock_guard lock(mutex_);
  return skipped_;
}

// Streams down for a reconnect or churn are still in opened less ended, so they are taken off
// separately.
std::int64_t Shard::openNow() const {
  std::lock_guard lock(mutex_);
  std::int64_t n = 0;
  for (const GroupTally& t : tallies_) n += std::max<std::int64_t>(0, t.opened - t.ended);
  return n - down_;
}

// Events due after the last one received, for streams that ended early: with highest 90 and 100
// published, 10 are lost. Gaps before the highest are in skipped_ or betweenPolls_ instead.
std::uint64_t Shard::lost() const {
  std::lock_guard lock(mutex_);
  std::uint64_t n = 0;
  for (std::uint32_t local = 0; local < slots_.size(); ++local) {
    const Slot& slot = slots_[local];
    if (!slot.endedEarly) continue;
    std::size_t group = groupOf(local);
    std::int64_t tail = expectedBetween(group, slot, slot.highest, publications_.count(plan_.groups[group].endpoint));
    if (tail > 0) n += static_cast<std::uint64_t>(tail);
  }
  return n;
}

}  // namespace rig::engine::detail
