// The rig's reading of client log entries: what it must conclude from them.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "rig/measure/accounting.hpp"
#include "rig/run/proxy_caller.hpp"
#include "rig/settings/event.hpp"

namespace {

using rig::Accounting;
using rig::Clock;
using namespace std::chrono_literals;

// For event 1 this makes a payload of "1", a blank and ten x's. The scripted entries and the
// Accounting under test must share it, or good blocks would count as corrupted.
constexpr std::int64_t size = 12;

// The entry the client writes for event `seq` on stream `id`: one prefix,
// the block's lines, the client's blank.
std::string eventEntry(int id, std::int64_t seq) {
  return "client.cpp:37: client " + std::to_string(id) + " got event: " + rig::eventBlock(seq, size) + " ";
}

// In these scripts the line comes when a stream opens and again after each event, and it names no
// stream. Openings show only as the surplus over event entries: in the first case, nine such lines
// beside six events mean three streams opened.
const std::string waiting = "client.cpp:20: waiting for event";

struct Line {
  std::size_t process;
  std::string text;
};

// The table fills this by position, so a field added in the middle would shift the figures of each
// row after it.
struct Case {
  const char* name;
  std::vector<std::int64_t> streams;  // per process
  std::int64_t events;
  std::vector<Line> before;  // lines before the clients are interrupted
  // An end logged here is the run's own stop, while the same line among `before` is an early end.
  std::vector<Line> after;
  std::int64_t opened, failed, endedEarly;
  // Received, lost, notArrived, corrupted and skipped add up to what the opened streams were due.
  // With 2 streams due 4 events each, the fourth case has 3 + 2 + 1 + 0 + 2 = 8. Duplicates and
  // unexpected blocks stand outside the sum, and the over-delivery case exceeds it by its one
  // overDelivered.
  std::uint64_t received, lost, notArrived, duplicated, outOfOrder, unexpected, corrupted, overDelivered, unrecognised;
  // With {2, 1}, endpoint 1 was sent event 1 alone, so event 2 logged by its process is unexpected
  // and not received.
  std::vector<std::int64_t> publishedTo = {};  // per endpoint; empty: every event to each
  // A missing event counts here when a later one reached the same stream. What is missing after a
  // stream's last event is lost if the stream ended early, and not arrived if it was still open.
  std::uint64_t skipped = 0;
};

std::vector<Line> concat(std::initializer_list<std::vector<Line>> parts) {
  std::vector<Line> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The id is passed on unchecked, which the case with stream numbers 2 and -1 in a process of two
// streams relies on.
std::vector<Line> event(std::size_t process, int id, std::int64_t seq) {
  return {{process, eventEntry(id, seq)}, {process, waiting}};
}

std::vector<Line> opens(std::size_t process, int n) { return std::vector<Line>(n, Line{process, waiting}); }

// An end line names no stream, so the events must tell whose end it was. In the third case the
// early EOF falls to stream 1, because streams 0 and 2 log events after it.
std::vector<Line> eofs(std::size_t process, int n) {
  return std::vector<Line>(n, Line{process, "client.cpp:28: Got EOF"});
}

TEST(Accounting, ClientLinesGiveTheFigures) {
  // Where streams end in each way, four open, three get the event and two end early: one by EOF,
  // one by a read error that fanout.cpp logs a second time. The missing event is then lost rather
  // than not arrived. In the cut payload case the corrupted block has already settled event 2 on
  // stream 0, so the good copy is a duplicate. The entry nested inside another belongs to stream 1
  // as a whole, so stream 0's event has not arrived.
  const Case cases[] = {
      {"every event once and in order, two processes, streams interleaved",
       {2, 1},
       2,
       concat({opens(0, 2), opens(1, 1), event(0, 1, 1), event(1, 0, 1), event(0, 0, 1), event(0, 0, 2), event(1, 0, 2),
               event(0, 1, 2)}),
       concat({eofs(0, 2), eofs(1, 1)}),
       3,
       0,
       0,
       6,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0},
      {"an event missing on a stream still open when the clients stop has not arrived, it is not lost",
       {2},
       2,
       concat({opens(0, 2), event(0, 0, 1), event(0, 1, 1), event(0, 0, 2)}),
       eofs(0, 2),
       2,
       0,
       0,
       3,
       0,
       1,
       0,
       0,
       0,
       0,
       0,
       0},
      {"a stream that ended early lost the events after its end; an open one's gap before a later event was skipped",
       {3},
       3,
       concat({opens(0, 3),
               event(0, 0, 1),
               event(0, 1, 1),
               event(0, 2, 1),
               {{0, "client.cpp:28: Got EOF"}},
               event(0, 0, 2),
               event(0, 0, 3),
               event(0, 2, 3)}),
       eofs(0, 2),
       3,
       0,
       1,
       6,
       2,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       {},
       1},
      {"an ended stream's gap before a later event was skipped, its tail lost; an open one's tail has not arrived",
       {2},
       4,
       concat({opens(0, 2), event(0, 0, 2), {{0, "client.cpp:28: Got EOF"}}, event(0, 1, 1), event(0, 1, 3)}),
       eofs(0, 1),
       2,
       0,
       1,
       3,
       2,
       1,
       0,
       0,
       0,
       0,
       0,
       0,
       {},
       2},
      {"a stream that opened, got nothing and ended lost it all; one that never opened is not counted",
       {3},
       2,
       concat({opens(0, 2),
               {{0,
                 "fanout.cpp:29: failed to make request: Get \"http://127.0.0.1:7000/stream\": dial tcp "
                 "127.0.0.1:7000: connect: connection refused"}},
               event(0, 0, 1),
               event(0, 0, 2),
               {{0, "client.cpp:28: Got EOF"}}}),
       eofs(0, 1),
       2,
       1,
       1,
       2,
       2,
       0,
       0,
       0,
       0,
       0,
       0,
       0},
      {"a duplicated and an out-of-order event",
       {2},
       3,
       concat({opens(0, 2), event(0, 0, 1), event(0, 0, 1), event(0, 0, 2), event(0, 0, 3), event(0, 1, 2),
               event(0, 1, 1), event(0, 1, 3)}),
       eofs(0, 2),
       2,
       0,
       0,
       6,
       0,
       0,
       1,
       1,
       0,
       0,
       0,
       0},
      {"streams that never opened, and each way a stream ends",
       {6},
       1,
       concat({opens(0, 4),
               {{0,
                 "fanout.cpp:29: failed to make request: Get \"http://127.0.0.1:7000/stream\": dial tcp "
                 "127.0.0.1:7000: connect: connection refused"},
                {0, "fanout.cpp:29: non 200 status code, code=502"}},
               event(0, 0, 1),
               event(0, 1, 1),
               event(0, 2, 1),
               {{0, "client.cpp:28: Got EOF"},
                {0, "client.cpp:31: err reading event:  unexpected EOF"},
                {0, "fanout.cpp:29: unexpected EOF"}}}),
       concat({eofs(0, 1), {{0, "fanout.cpp:29: context canceled"}}}),
       4,
       2,
       2,
       3,
       1,
       0,
       0,
       0,
       0,
       0,
       0,
       0},
      {"a block the rig did not publish, and a changed payload without its blank",
       {1},
       1,
       concat({opens(0, 1),
               {{0, "client.cpp:37: client 0 got event: : keep-alive "},
                {0, waiting},
                {0, "client.cpp:37: client 0 got event: id: 1\ndata: 1 corrupted"},
                {0, waiting}}}),
       eofs(0, 1),
       1,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       1,
       1,
       0,
       0},
      {"a cut payload is corrupted, not lost, and its later copy a duplicate",
       {2},
       2,
       concat({opens(0, 2),
               event(0, 0, 1),
               event(0, 1, 1),
               event(0, 1, 2),
               {{0, "client.cpp:37: client 0 got event: id: 2\ndata: 2 x "}, {0, waiting}},
               event(0, 0, 2)}),
       eofs(0, 2),
       2,
       0,
       0,
       3,
       0,
       0,
       1,
       0,
       0,
       1,
       0,
       0},
      {"an event published to one endpoint only counts only where it was",
       {1, 1},
       2,
       concat({opens(0, 1), opens(1, 1), event(0, 0, 1), event(1, 0, 1), event(0, 0, 2), event(1, 0, 2)}),
       concat({eofs(0, 1), eofs(1, 1)}),
       2,
       0,
       0,
       3,
       0,
       0,
       0,
       0,
       1,
       0,
       0,
       0,
       {2, 1}},
      {"a stream number beyond the process's streams",
       {2},
       1,
       concat({opens(0, 2), event(0, 0, 1), event(0, 1, 1), event(0, 2, 1), event(0, -1, 1)}),
       eofs(0, 2),
       2,
       0,
       0,
       2,
       0,
       0,
       0,
       0,
       2,
       0,
       0,
       0},
      {"over-delivery: a stream that logged events without its opening line",
       {2},
       1,
       concat({opens(0, 1), event(0, 0, 1), event(0, 1, 1)}),
       eofs(0, 2),
       1,
       0,
       0,
       2,
       0,
       0,
       0,
       0,
       0,
       0,
       1,
       0},
      {"an entry that holds another stream's event entry inside its block is one corrupted block",
       {2},
       1,
       concat({opens(0, 2), {{0, eventEntry(1, 1) + "\n" + eventEntry(0, 1)}, {0, waiting}}}),
       eofs(0, 2),
       2,
       0,
       0,
       0,
       0,
       1,
       0,
       0,
       0,
       1,
       0,
       0},
      {"only the client's one repeat of a read error is dropped, not a second line like it",
       {2},
       1,
       concat({opens(0, 2),
               event(0, 0, 1),
               event(0, 1, 1),
               {{0, "client.cpp:31: err reading event:  unexpected EOF"},
                {0, "fanout.cpp:29: unexpected EOF"},
                {0, "fanout.cpp:29: unexpected EOF"}}}),
       eofs(0, 1),
       2,
       0,
       1,
       2,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    std::vector<std::size_t> endpoints(c.streams.size());
    // Each process reads an endpoint of its own with the same index, so publishedTo can be read
    // per process too.
    for (std::size_t i = 0; i < endpoints.size(); ++i) endpoints[i] = i;
    Accounting a(c.streams, endpoints, c.events, size, start);
    a.clientsStarting(start);
    for (std::size_t e = 0; e < endpoints.size(); ++e) {
      std::int64_t events = c.publishedTo.empty() ? c.events : c.publishedTo[e];
      // Stamps run from 1 s to at most 4 s after the start and the first entries come at 10 s, so
      // no delivery here precedes its stamp.
      for (std::int64_t seq = 1; seq <= events; ++seq) a.published(e, seq, start + seq * 1s);
    }
    for (const Line& line : c.before) a.clientEntry(line.process, line.text, start + 10s);
    // This has to stand between the two batches: it is what turns the same EOF line from an early
    // end into an expected one.
    a.clientsInterrupted();
    for (const Line& line : c.after) a.clientEntry(line.process, line.text, start + 20s);

    EXPECT_EQ(a.opened(), c.opened);
    EXPECT_EQ(a.failed(), c.failed);
    EXPECT_EQ(a.endedEarly(), c.endedEarly);
    EXPECT_EQ(a.deliveries().received, c.received);
    EXPECT_EQ(a.skipped(), c.skipped);
    // counts() gives some of the same figures in one snapshot, and both ways of asking must agree.
    EXPECT_EQ(a.counts().skipped, c.skipped);
    EXPECT_EQ(a.lost(), c.lost);
    EXPECT_EQ(a.notArrived(), c.notArrived);
    EXPECT_EQ(a.counts().notArrived, c.notArrived);
    EXPECT_EQ(a.deliveries().duplicated, c.duplicated);
    EXPECT_EQ(a.deliveries().outOfOrder, c.outOfOrder);
    EXPECT_EQ(a.deliveries().unexpected, c.unexpected);
    EXPECT_EQ(a.deliveries().corrupted, c.corrupted);
    EXPECT_EQ(a.overDelivered(), c.overDelivered);
    auto unrecognised = a.errors().find("unrecognised client line");
    // A kind that was never met has no entry in errors, which is read as 0.
    EXPECT_EQ(unrecognised == a.errors().end() ? 0 : unrecognised->second.count, c.unrecognised);
    // Each scripted entry begins with a source name and line number, so none may land under this
    // kind, not even one with line breaks inside.
    EXPECT_EQ(a.errors().count("line without the client's prefix"), 0u);
  }
}

TEST(Event, ThePayloadIsTheSizeAskedWhereTheNumberFits) {
  struct Size {
    std::int64_t seq, size;
    const char* data;
  };
  // The number is never cut: event 1 stays "1" even at size 0. Past the number come one blank and
  // then x's, so event 12 at size 6 is two digits, the blank and three x's.
  const Size sizes[] = {
      {1, 0, "1"}, {1, 1, "1"}, {1, 2, "1 "}, {1, 3, "1 x"}, {12, 2, "12"}, {12, 3, "12 "}, {12, 6, "12 xxx"},
  };
  for (const Size& s : sizes) {
    SCOPED_TRACE("event " + std::to_string(s.seq) + ", size " + std::to_string(s.size));
    EXPECT_EQ(rig::eventBlock(s.seq, s.size), "id: " + std::to_string(s.seq) + "\ndata: " + s.data);
  }
}

TEST(Accounting, LatencyRunsFromEachProcessesOwnPublishToTheLogLine) {
  auto start = Clock::now();
  Accounting a({1, 1}, {0, 1}, 1, size, start);
  // The same event goes out at 100 ms on one endpoint and at 300 ms on the other. Process 0 logs
  // it at 105 ms, 5 ms later, and process 1 at 340 ms, 40 ms later; timed from the first publish,
  // the second would come to 240 ms.
  a.published(0, 1, start + 100ms);
  a.published(1, 1, start + 300ms);
  a.clientEntry(0, waiting, start + 10ms);
  a.clientEntry(1, waiting, start + 20ms);
  a.clientEntry(0, eventEntry(0, 1), start + 105ms);
  a.clientEntry(1, eventEntry(0, 1), start + 340ms);
  EXPECT_EQ(a.latency().count(), 2u);
  EXPECT_EQ(a.latency().percentileMicros(50), 5000);
  EXPECT_EQ(a.latency().maxMicros(), 40000);
  // Events are indexed from 0 here though numbered from 1, so this is event 1 with the deliveries
  // of both processes.
  EXPECT_EQ(a.eventFigures(0).count, 2u);
  // Opening is timed from the start given to the constructor, not from a publish.
  EXPECT_EQ(a.openTimes(), (std::vector<std::int64_t>{10000, 20000}));
}

// What --logs errors keeps of a client's entries.
TEST(Accounting, AClientsErrorLinesAreToldFromItsRoutineOnes) {
  struct Case {
    const char* line;
    bool error;
  };
  // The line numbers in these prefixes differ from those used above, so the answer has to rest on
  // the text. "context canceled" is routine although real errors come under the same fanout.cpp
  // prefix, and a line of no known form counts as an error.
  for (const Case& c : std::vector<Case>{{"client.cpp:30: waiting for event", false},
                                         {"client.cpp:51: client 3 got event: id: 1\ndata: 1 xxxx ", false},
                                         {"client.cpp:40: Got EOF", false},
                                         {"fanout.cpp:37: context canceled", false},
                                         {"client.cpp:46: err reading event: unexpected EOF", true},
                                         {"fanout.cpp:37: failed to make request: Get \"http://x/\": refused", true},
                                         {"fanout.cpp:37: non 200 status code, code=500", true},
                                         {"main.cpp:9: something else", true}}) {
    EXPECT_EQ(rig::isClientErrorLine(c.line), c.error) << c.line;
  }
}

// On an agent a stamp comes after its deliveries, moved onto the agent's
// clock by the measured offset. One moved by a wrong offset can fall after
// the delivery it times: that is counted, not taken for a fast delivery.
TEST(Accounting, ADeliveryBeforeItsPublishStampIsCountedApart) {
  auto start = Clock::now();
  Accounting a({2}, {0}, 2, size, start);
  // The entries below all come before their publish calls, so the deliveries have to be kept until
  // the stamps arrive.
  a.stampsFollow();
  a.clientEntry(0, waiting, start + 10ms);
  a.clientEntry(0, waiting, start + 10ms);
  a.clientEntry(0, eventEntry(0, 1), start + 100ms);
  a.clientEntry(0, eventEntry(1, 1), start + 104ms);
  a.clientEntry(0, eventEntry(0, 2), start + 200ms);
  a.published(0, 1, start + 102ms);  // 2 ms off: after one delivery, before the other
  a.published(0, 2, start + 195ms);
  // The delivery at 100 ms precedes its stamp of 102 ms and is left out of the latencies. The
  // other two took 104 - 102 = 2 ms and 200 - 195 = 5 ms, so the smallest is 2000 microseconds.
  EXPECT_EQ(a.beforeStamp(), 1u);
  EXPECT_EQ(a.latency().count(), 2u);
  EXPECT_EQ(a.latency().percentileMicros(0), 2000);
  EXPECT_EQ(a.counts().beforeStamp, 1u);

  // Moved by an offset known to within 3 ms, 2 ms early is as fast as the clocks tell.
  Accounting bounded({1}, {0}, 1, size, start);
  bounded.stampsFollow();
  // The bound is in microseconds. A delivery that precedes its stamp by no more than this is timed
  // as 0 instead of being counted apart.
  bounded.clockBound(3000);
  bounded.clientEntry(0, waiting, start + 10ms);
  bounded.clientEntry(0, eventEntry(0, 1), start + 100ms);
  bounded.published(0, 1, start + 102ms);
  EXPECT_EQ(bounded.beforeStamp(), 0u);
  EXPECT_EQ(bounded.latency().count(), 1u);
  EXPECT_EQ(bounded.latency().maxMicros(), 0);
}

// A long run gives up each event's histogram once the event is old: its
// figures stay as they were, and a late delivery still counts.
TEST(Accounting, AnOldEventKeepsItsFiguresWithoutItsHistogram) {
  auto start = Clock::now();
  Accounting a({2}, {0}, 2, size, start);
  a.clientEntry(0, waiting, start);
  a.clientEntry(0, waiting, start);
  a.published(0, 1, start + 1s);
  a.published(0, 2, start + 2s);
  a.clientEntry(0, eventEntry(0, 1), start + 1s + 3ms);
  a.clientEntry(0, eventEntry(0, 2), start + 2s + 5ms);
  rig::EventFigures before = a.eventFigures(0);
  // The cutoff of 1.5 s lies between the stamps at 1 s and 2 s, so event 1 is settled and event 2
  // keeps its histogram.
  a.settleEvents(start + 1500ms);
  rig::EventFigures after = a.eventFigures(0);
  EXPECT_EQ(after.count, 1u);
  EXPECT_EQ(after.p50, before.p50);
  EXPECT_EQ(after.p99, 3000);
  // For a settled event the count and the maximum still move with a late delivery, while p50 stays
  // at the 3 ms of the first one.
  a.clientEntry(0, eventEntry(1, 1), start + 1s + 70ms);
  EXPECT_EQ(a.eventFigures(0).count, 2u);
  EXPECT_EQ(a.eventFigures(0).max, 70000);
  EXPECT_EQ(a.eventFigures(0).p50, 3000);
  // The newer event is not settled yet: its percentiles follow its deliveries.
  a.clientEntry(0, eventEntry(1, 2), start + 2s + 9ms);
  EXPECT_EQ(a.eventFigures(1).count, 2u);
  EXPECT_EQ(a.eventFigures(1).p99, 9000);
  // Settling takes nothing from the latencies of the whole run: two deliveries of each event
  // remain.
  EXPECT_EQ(a.latency().count(), 4u);
}

// The drain waits for what the open streams still miss at their tails: not
// a gap a later event already passed, nor a dead process's streams.
TEST(Accounting, OnlyTheOpenStreamsTailsAreAwaited) {
  auto start = Clock::now();
  // Both processes read endpoint 0, so one publish call per event serves all three streams.
  Accounting a({2, 1}, {0, 0}, 3, size, start);
  for (std::int64_t seq = 1; seq <= 3; ++seq) a.published(0, seq, start + seq * 1s);
  for (auto& line : {waiting, waiting}) a.clientEntry(0, line, start + 10s);
  a.clientEntry(1, waiting, start + 10s);
  // Stream 0 of process 0 has a gap at event 2, which is skipped. Stream 1 of process 0 and the
  // one stream of process 1 both lack events 2 and 3: on the first, still open, they are awaited,
  // and on the second they are lost once it is severed.
  for (auto [p, id, seq] : {std::tuple{0, 0, 1}, {0, 0, 3}, {0, 1, 1}, {1, 0, 1}}) {
    a.clientEntry(static_cast<std::size_t>(p), eventEntry(id, seq), start + 11s);
  }
  EXPECT_EQ(a.sever(1, rig::Cut::ProcessDied), 1);
  EXPECT_EQ(a.skipped(), 1u);
  EXPECT_EQ(a.awaited(), 2u);
  EXPECT_EQ(a.lost(), 2u);
  EXPECT_EQ(a.lostDied(), 2u);
  EXPECT_EQ(a.counts().notArrived, 2u);
}

// Two processes, each on an endpoint of its own, have events 1-2; process 1
// is cut; events 3-4 go to endpoint 0 alone, as the rig sends nothing to an
// endpoint nobody reads. A dead process's streams are due them all the same,
// however soon its death was seen; a dead intermediary's only what it was
// sent.
TEST(Accounting, ADeadProcessIsDueWhatTheRunSentOn) {
  struct Case {
    const char* name;
    rig::Cut cut;
    std::uint64_t expected, lost;
  };
  for (const Case& c : {Case{"process died", rig::Cut::ProcessDied, 16, 4},
                        Case{"intermediary died", rig::Cut::IntermediaryDied, 12, 0}}) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    Accounting a({2, 2}, {0, 1}, 4, size, start);
    for (std::size_t p : {0, 1}) {
      for (int i = 0; i < 2; ++i) a.clientEntry(p, waiting, start);
    }
    for (std::int64_t seq = 1; seq <= 4; ++seq) {
      a.published(0, seq, start + seq * 1s);
      if (seq <= 2) a.published(1, seq, start + seq * 1s);
      for (std::size_t p : {0, 1}) {
        if (p == 1 && seq > 2) continue;
        for (int id : {0, 1}) a.clientEntry(p, eventEntry(id, seq), start + seq * 1s + 1ms);
      }
      // The cut comes before events 3 and 4 are published, so what a dead process's streams are
      // due has to go on growing after sever.
      if (seq == 2) {
        EXPECT_EQ(a.sever(1, c.cut), 2);
      }
    }
    // With the process dead, 4 streams are due 4 events each, 16 in all; 12 came and 4 are lost.
    // With the intermediary dead, the cut streams are due only events 1 and 2, so 2 * 4 + 2 * 2 =
    // 12, and all of them came.
    EXPECT_EQ(a.expected(), c.expected);
    EXPECT_EQ(a.deliveries().received, 12u);
    EXPECT_EQ(a.lost(), c.lost);
    EXPECT_EQ(a.lostDied(), c.lost);
    EXPECT_EQ(a.notArrived(), 0u);
    // A cut stream can deliver nothing more, so its missing events must not hold up the drain.
    EXPECT_EQ(a.awaited(), 0u);
  }
  // An agent hears of its own endpoints' stamps alone: the coordinator tells it what the run sent.
  auto start = Clock::now();
  Accounting agent({2}, {0}, 4, size, start);
  agent.stampsFollow();
  for (int i = 0; i < 2; ++i) agent.clientEntry(0, waiting, start);
  for (std::int64_t seq = 1; seq <= 2; ++seq) {
    agent.published(0, seq, start + seq * 1s);
    for (int id : {0, 1}) agent.clientEntry(0, eventEntry(id, seq), start + seq * 1s + 1ms);
  }
  agent.sever(0, rig::Cut::ProcessDied);
  // The agent saw stamps for events 1 and 2 alone. The run's total comes after the cut and still
  // raises what its 2 streams are due from 4 to 8, which leaves 4 lost.
  agent.publishedByRun(4);
  EXPECT_EQ(agent.expected(), 8u);
  EXPECT_EQ(agent.lost(), 4u);
  EXPECT_EQ(agent.lostDied(), 4u);
}

TEST(Accounting, ErrorsAreGroupedByTheirCause) {
  // The kind keeps the step that failed and the final cause and drops the URL and addresses
  // between them, so failures that differ only in port fall together.
  EXPECT_EQ(rig::errorKind("failed to make request: Get \"http://127.0.0.1:7001/stream\": dial tcp 127.0.0.1:7001: "
                           "connect: connection refused"),
            "failed to make request: …: connection refused");
  // The two blanks after the colon become one, so spacing does not split a kind.
  EXPECT_EQ(rig::errorKind("err reading event:  unexpected EOF"), "err reading event: unexpected EOF");
  // The status code stays, so a 502 and a 500 are different kinds.
  EXPECT_EQ(rig::errorKind("non 200 status code, code=502"), "non 200 status code, code=502");
}

TEST(ProxyCaller, EveryLineInOrderAndAChunkOfItsOwn) {
  struct Relay {
    const char* name;
    std::vector<std::string> chunks;
    bool inOrder, oneChunkEach;
  };
  std::string id = "id: 1\n";
  // The id line "id: 1\n" is 6 bytes long, so cutting those leaves the data line. eventBlock ends
  // without a line break, which is added here.
  std::string data = rig::eventBlock(1, size).substr(6) + "\n";
  const Relay relays[] = {
      {"as relayed", {id, data, "\n"}, true, true},
      {"two lines in one chunk", {id + data, "\n"}, true, false},
      {"a line over two chunks", {"id: ", "1\n", data, "\n"}, true, false},
      {"lines out of order", {data, id, "\n"}, false, true},
  };
  for (const Relay& r : relays) {
    SCOPED_TRACE(r.name);
    rig::ProxyCaller caller(size, -1);
    // The sizes of all chunks are handed over before any of the bytes, so the caller has to keep
    // them and match them to the lines that take brings later.
    for (const auto& chunk : r.chunks) caller.chunk(chunk.size());
    for (const auto& chunk : r.chunks) caller.take(chunk);
    // Lines are counted by their ends and not by chunks: two chunks or four, the event is still an
    // id line, a data line and an empty one.
    EXPECT_EQ(caller.lines(), 3);
    EXPECT_EQ(caller.inOrder(), r.inOrder);
    EXPECT_EQ(caller.oneChunkEach(), r.oneChunkEach);
  }
}

TEST(ProxyCaller, ALongLineComesAsTheRelaysPiecesEachALineOfItsOwn) {
  struct Long {
    std::int64_t size;
    std::vector<std::size_t> pieces;  // lengths of the data line's pieces
  };
  // "data: " adds 6 bytes to the payload size: 4089 gives a line of 4095 bytes, just under a piece
  // of 4096, 4090 fills the piece exactly, and 9994 gives 4096 + 4096 + 1808 = 10,000.
  const Long longs[] = {
      {4089, {4095}},              // whole
      {4090, {4096, 0}},           // exactly the relay's line: that, then an empty line
      {9994, {4096, 4096, 1808}},  // 10,000 bytes
  };
  for (const Long& l : longs) {
    SCOPED_TRACE("size " + std::to_string(l.size));
    std::string data = rig::eventBlock(1, l.size).substr(6);
    std::vector<std::string> chunks{"id: 1\n"};
    // The offset moves by the piece just pushed. For the empty last piece it equals the length of
    // data, where substr still returns an empty string; past the length it would throw.
    for (std::size_t offset = 0, i = 0; i < l.pieces.size(); offset += l.pieces[i++]) {
      chunks.push_back(data.substr(offset, l.pieces[i]) + "\n");
    }
    chunks.push_back("\n");
    rig::ProxyCaller caller(l.size, -1);
    for (const auto& chunk : chunks) caller.chunk(chunk.size());
    for (const auto& chunk : chunks) caller.take(chunk);
    // The chunks are the id line, the pieces and the closing empty line, so 3, 4 and 5 for the
    // three sizes. linesOf has to allow for the split to give the same number.
    EXPECT_EQ(caller.lines(), caller.linesOf(1));
    EXPECT_EQ(caller.lines(), static_cast<std::int64_t>(chunks.size()));
    EXPECT_TRUE(caller.inOrder());
    EXPECT_TRUE(caller.oneChunkEach());
  }
}

}  // namespace
