#pragma once

// Turns the client processes' standard error into facts about streams and
// events: when each stream opened, which events each stream logged and in
// what order, how streams ended, and how long each delivery took from the
// publish request to the client's log line.
//
// The client's lines carry no stream number except the event lines, so
// openings and endings are counted per process: every open stream logs
// "waiting for event" once when it opens and once after each event, so the
// streams open are the waiting lines less the event lines. Each entry of a
// client's log comes whole (the client sends each as one message): an event
// entry is "file.cpp:LINE: client N got event: " and the block, however many
// lines it spans, and the blank that the client adds; no line inside it is
// ever read as an entry of its own, whatever the intermediary put there.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rig/measure/stats.hpp"
#include "rig/settings/channels.hpp"
#include "rig/settings/clock.hpp"

namespace rig {

// A group of error lines of one kind, with the first one seen.
struct ErrorKind {
  std::uint64_t count = 0;
  std::string example;
};

// What one client process's lines said.
struct ProcessTally {
  std::int64_t streams = 0;     // asked of it
  std::int64_t waits = 0;       // "waiting for event" lines
  std::int64_t eventLines = 0;  // event lines, ours or not
  std::int64_t opened = 0;
  std::int64_t failed = 0;      // never got a stream: connect, request or status failures
  std::int64_t ended = 0;       // streams that ended, however
  std::int64_t endedEarly = 0;  // ... before the rig interrupted the clients
  std::uint64_t delivered = 0;  // deliveries to its streams, intact or corrupted, each once
  bool severed = false;         // it or its intermediary died: no stream of it opens or ends any more
  bool died = false;            // ... it did: its streams are due every event the run sent on, to them or not
};

// Whose death cut a client process's streams.
enum class Cut { ProcessDied, IntermediaryDied };

struct Deliveries {
  std::uint64_t received = 0;  // each event once per stream
  std::uint64_t duplicated = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t unexpected = 0;  // blocks that are not an event the rig published to that stream
  std::uint64_t corrupted = 0;   // an event's block, its payload changed or cut
};

// One event's deliveries: how many, and their latency percentiles.
struct EventFigures {
  std::uint64_t count = 0;
  std::int64_t p50 = 0, p90 = 0, p99 = 0, max = 0;  // microseconds
};

// The figures of a run that the verdict weighs, read off at the end.
struct Counts {
  std::int64_t requested = 0;
  std::int64_t opened = 0;
  std::int64_t failed = 0;
  std::int64_t endedEarly = 0;
  std::int64_t published = 0;         // the most events any endpoint was sent
  std::int64_t publishedToEvery = 0;  // the fewest
  std::uint64_t expected = 0;
  Deliveries deliveries;
  std::uint64_t skipped = 0;        // missing from streams that received a later event: dropped on the way
  std::uint64_t lost = 0;           // missing at the tail of streams that ended without them
  std::uint64_t lostDied = 0;       // ... of which from streams whose process (or its intermediary) died
  std::uint64_t notArrived = 0;     // missing at the tail of streams still open when the rig stopped waiting
  std::uint64_t overDelivered = 0;  // deliveries beyond those expected
  std::uint64_t latencyCount = 0;
  std::int64_t latencyP99Micros = 0;
  // Deliveries logged before their publication's stamp: a latency below
  // zero, which only a clock correction off by more than its bound gives.
  std::uint64_t beforeStamp = 0;
};

class Accounting {
 public:
  // `endpointOf[p]`: the publish endpoint whose publications client process
  // p's streams receive; `size` is the payload size of every event.
  Accounting(std::vector<std::int64_t> streamsOf, std::vector<std::size_t> endpointOf, std::int64_t events,
             std::int64_t size, Clock::time_point clientsStarted);

  // The clients are being started: openings are timed from now.
  void clientsStarting(Clock::time_point now) { clientsStarted_ = now; }
  // The publish request of event `seq` (from 1) to `endpoint` is being sent.
  void published(std::size_t endpoint, std::int64_t seq, Clock::time_point sent);
  // ... was refused: it was not published after all (the last one sent there).
  void unpublished(std::size_t endpoint, std::int64_t seq);
  // One entry of client process p's standard error, without its last line feed.
  void clientEntry(std::size_t p, std::string_view entry, Clock::time_point stamp);
  // From now on streams that end are not counted as ending early.
  void clientsInterrupted() { interrupted_ = true; }
  // Process p's streams that are open end now, early: the process or the
  // intermediary it reads died. Its later lines open or end no stream.
  // Streams whose process died are due every event the run sends after,
  // as they would have been had it lived, whether its endpoint is still
  // published to or not (the rig sends nothing to an endpoint nobody
  // reads); a dead intermediary's streams only what was sent to it.
  // Returns how many were open.
  std::int64_t sever(std::size_t p, Cut cut);
  // The run has sent its first `seq` events to some endpoint (an agent
  // hears it from the coordinator): a dead process's streams are due them
  // even where their own endpoint was sent fewer.
  void publishedByRun(std::int64_t seq) { publishedByRun_ = std::max(publishedByRun_, std::min(seq, events_)); }
  // Publications are stamped after their deliveries may have arrived (an
  // agent hears of them from the coordinator): any event in range counts as
  // published, and its latency is recorded once its stamp is known.
  void stampsFollow() { stampsFollow_ = true; }
  // The stamps were moved onto this clock by an offset known to within
  // `micros`: a delivery that far before its stamp is as fast as the clocks
  // can tell, not one before its publication.
  void clockBound(std::int64_t micros) { clockBoundMicros_ = std::max(clockBoundMicros_, micros); }
  // The deliveries found lost by those who saw each stream (the agents):
  // this accounting then holds their figures, not their streams.
  void lostElsewhere(std::uint64_t n) { lostElsewhere_ = n; }
  // ... of which from the streams of processes that died.
  void lostDiedElsewhere(std::uint64_t n) { lostDiedElsewhere_ = n; }
  void skippedElsewhere(std::uint64_t n) { skippedElsewhere_ = n; }
  // Events published to streams while they changed (closed and opened
  // again), which they did not receive: not expected of them.
  void inFlightElsewhere(std::uint64_t n) { inFlight_ = n; }
  std::uint64_t inFlightAtChange() const { return inFlight_; }
  // Long-poll: events clients missed while between two polls, not expected of them.
  void betweenPollsElsewhere(std::uint64_t n) { betweenPolls_ = n; }
  std::uint64_t betweenPolls() const { return betweenPolls_; }
  // Process p's streams hold channel `channelOf[p]` of `spread`: each expects
  // the events of its channel alone.
  void spreadOver(const ChannelSpread& spread, std::vector<std::size_t> channelOf) {
    spread_ = spread;
    channelOf_ = std::move(channelOf);
  }
  void beforeStampElsewhere(std::uint64_t n) { beforeStampElsewhere_ = n; }

  const std::vector<ProcessTally>& processes() const { return tallies_; }
  std::int64_t requested() const;
  std::int64_t opened() const;
  std::int64_t failed() const;
  std::int64_t endedEarly() const;
  // Streams open now: opened and not yet ended; of those, the ones that
  // receive `endpoint`'s publications.
  std::int64_t openNow() const;
  std::int64_t openNowOn(std::size_t endpoint) const;
  // The most events any endpoint was sent.
  std::int64_t publishedCount() const { return published_; }
  std::int64_t publishedToEvery() const;
  std::uint64_t expected() const;
  // Expected deliveries that did not arrive, intact or corrupted: skipped
  // when their stream received a later event (the intermediary dropped
  // them), else, at the stream's tail, lost when it ended early without
  // them and not arrived (yet) while it is open. The end lines carry no
  // stream number, so within a process the streams that ended early are
  // taken to be those whose tails miss the most events: a stream that has
  // ended misses every event after its end.
  std::uint64_t skipped() const;
  std::uint64_t lost() const;
  // Lost from the streams of processes that were severed (sever()), or as
  // those who saw the streams said (lostDiedElsewhere).
  std::uint64_t lostDied() const;
  std::uint64_t notArrived() const;
  // Deliveries still to come to the streams open now, not counting those
  // skipped: the drain waits for these alone. And when the last one came.
  std::uint64_t awaited() const;
  Clock::time_point lastDelivery() const { return lastDelivery_; }
  std::uint64_t beforeStamp() const { return beforeStamp_ + beforeStampElsewhere_; }
  // Deliveries beyond those expected: streams that logged events without
  // having been seen to open.
  std::uint64_t overDelivered() const;
  Counts counts() const;

  // Process p's streams go through intermediary `targetOf[p]` of `count`:
  // their deliveries and latencies are kept for each as well.
  void byTarget(std::vector<std::size_t> targetOf, std::size_t count);
  struct TargetFigures {
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    Stats latency{10, 60'000'000};
  };
  // None unless byTarget was called.
  std::vector<TargetFigures> targetFigures() const;
  // Process p's streams received `received` more, with these latencies
  // (counted elsewhere: the engine's).
  template <typename Histogram>
  void addToTarget(std::size_t p, std::uint64_t received, const Histogram& latency) {
    if (p >= targetOf_.size()) return;
    TargetFigures& t = targets_[targetOf_[p]];
    t.received += received;
    latency.forEach(
        [&](std::int64_t micros, std::uint64_t n) { t.latency.record(micros, static_cast<std::uint32_t>(n)); });
  }
  const Deliveries& deliveries() const { return deliveries_; }
  const Stats& latency() const { return latency_; }
  // Per event (index seq - 1, below events()): the latency of its
  // deliveries, and when it was first sent.
  std::size_t events() const { return eventLatency_.size(); }
  EventFigures eventFigures(std::size_t event) const;
  const std::vector<Clock::time_point>& eventSent() const { return firstSent_; }
  // The events first sent before `cutoff` keep their figures as they stand
  // and give up their histograms, so that a long run's memory stays flat: a
  // later delivery of one adds to its count and max alone.
  void settleEvents(Clock::time_point cutoff);
  // Events per second as sent: over the time from the first publication
  // to the last one to any endpoint; 0 with fewer than two events.
  double achievedRate() const;
  // Microseconds from the clients' start to each stream's opening, sorted.
  std::vector<std::int64_t> openTimes() const;
  const std::map<std::string, ErrorKind>& errors() const { return errors_; }
  void addError(std::string_view kind, std::string_view example, std::uint64_t count = 1);

  // Told each delivery's latency as it is recorded (event index seq - 1).
  void onLatency(std::function<void(std::size_t event, std::int64_t micros)> observer) {
    onLatency_ = std::move(observer);
  }
  // Figures gathered elsewhere, by the agents that hold the streams: process
  // p's tally as it now stands, and what was delivered since they last told.
  void setTally(std::size_t p, const ProcessTally& tally) { tallies_[p] = tally; }
  void addDeliveries(const Deliveries& more);
  void addLatency(std::size_t event, std::int64_t micros, std::uint64_t count);
  void addOpenTime(std::int64_t micros, std::uint64_t count);

 private:
  void onMessage(std::size_t p, std::string_view message, Clock::time_point stamp);
  void onBlock(std::size_t p, std::int64_t id, std::string_view text, Clock::time_point stamp);
  void onEnded(std::size_t p);
  std::uint64_t missing() const;
  std::uint64_t expectedOf(std::size_t p) const;
  std::int64_t eventsDue(std::size_t p) const;
  std::uint64_t lostIn(std::size_t p) const;
  std::int64_t eventsUpTo(std::size_t p, std::int64_t seq) const;
  void deliver(std::size_t p, std::size_t stream, std::size_t endpoint, std::int64_t seq, Clock::time_point stamp,
               bool intact);
  void recordLatency(std::size_t p, std::int64_t seq, Clock::time_point sent, Clock::time_point stamp);
  void recordEvent(std::size_t event, std::int64_t micros, std::uint64_t count);

  std::vector<ProcessTally> tallies_;
  std::vector<std::size_t> endpointOf_;
  std::vector<std::size_t> firstStream_;  // index of process p's stream 0
  // Per process: the causes of "err reading event" lines whose repeat, the
  // stream's result line, has not come yet.
  std::vector<std::multiset<std::string>> repeats_;
  std::int64_t events_;
  std::int64_t size_;
  Clock::time_point clientsStarted_;
  bool interrupted_ = false;
  bool stampsFollow_ = false;
  std::optional<std::uint64_t> lostElsewhere_;
  std::uint64_t lostDiedElsewhere_ = 0;
  std::optional<std::uint64_t> skippedElsewhere_;
  std::uint64_t inFlight_ = 0;
  std::uint64_t betweenPolls_ = 0;
  ChannelSpread spread_;
  std::vector<std::size_t> channelOf_;  // per process; empty: every event to every stream
  std::vector<std::size_t> targetOf_;   // per process; empty: one intermediary
  std::vector<TargetFigures> targets_;
  std::uint64_t beforeStampElsewhere_ = 0;
  std::uint64_t beforeStamp_ = 0;
  std::int64_t clockBoundMicros_ = 0;

  std::int64_t published_ = 0;
  std::int64_t publishedByRun_ = 0;
  std::vector<std::int64_t> publishedTo_;             // per endpoint
  std::vector<std::vector<Clock::time_point>> sent_;  // [endpoint][seq - 1]
  std::vector<Clock::time_point> firstSent_;
  Clock::time_point lastSent_;
  std::vector<std::string> blocks_;  // what event seq's block must read, [seq - 1]

  // Which events each stream logged, one bit each, [seq - 1][stream]: one
  // event's deliveries share cache lines (bench/rig.sh, high-rate run).
  std::vector<std::uint64_t> seen_;
  // Per stream: the highest event it logged.
  std::vector<std::int32_t> highest_;
  std::uint64_t skipped_ = 0;
  std::vector<std::uint64_t> skippedIn_;  // per process
  Clock::time_point lastDelivery_;
  Deliveries deliveries_;
  Stats latency_;
  std::vector<Stats> eventLatency_;
  std::vector<EventFigures> settled_;  // of the events [0, settled_.size()), whose histograms are given up
  std::vector<std::int64_t> openTimes_;
  std::map<std::string, ErrorKind> errors_;
  std::function<void(std::size_t, std::int64_t)> onLatency_;
  // Deliveries whose publication's stamp is not known yet, by endpoint and
  // event: an agent can see an event before the coordinator's stamp of it
  // reaches the agent, and each stamp takes only its own.
  struct Unstamped {
    std::size_t process;
    Clock::time_point stamp;
  };
  std::map<std::pair<std::size_t, std::int64_t>, std::vector<Unstamped>> unstamped_;
};

// The kind an error line is grouped under: its first words and its cause
// (the text after the last ": "), so that the same failure on different
// addresses or streams counts once.
std::string errorKind(std::string_view message);

// Whether an entry of a client's standard error says something beyond the
// routine: not its "waiting for event", event, end-of-stream or interrupted
// entries.
bool isClientErrorLine(std::string_view line);

}  // namespace rig
