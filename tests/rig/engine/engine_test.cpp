// The stream engine against a scripted origin: deliveries timed and counted
// per stream and event, and whatever a peer sends kept to that peer's stream.

#include "rig/engine/engine.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "rig/settings/event.hpp"
#include "tests/support/scripted_origin.hpp"
#include "tests/support/wait.hpp"

namespace {

using rig::engine::Engine;
using rig::engine::Facts;
using rig::engine::Plan;

const std::string streamHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
// The plan and the scripted events must share this size, since a block that differs from the one
// expected for its number counts as corrupted.
constexpr std::int64_t payload = 40;

std::string event(std::int64_t seq) { return rig::eventContent(seq, payload); }

// The true keeps the connection open after the last piece, so a well-formed stream lasts until the
// engine stops it.
fixture::Reply held(std::vector<std::string> pieces) { return fixture::Reply{std::move(pieces), true}; }

// Facts added up over every collect, as the rig keeps them.
struct Totals {
  Facts facts;

  // collect hands over counts, histograms and errors as what is new since the last call, so they
  // are added up. Groups come as running totals, so the latest copy replaces the old one. A
  // collect whose result is dropped would leave these totals short.
  void take(Engine& engine) {
    Facts more = engine.collect();
    facts.groups = more.groups;
    facts.delivered.received += more.delivered.received;
    facts.delivered.duplicated += more.delivered.duplicated;
    facts.delivered.outOfOrder += more.delivered.outOfOrder;
    facts.delivered.unexpected += more.delivered.unexpected;
    facts.delivered.corrupted += more.delivered.corrupted;
    facts.latency.resize(more.latency.size());
    for (std::size_t e = 0; e < more.latency.size(); ++e) facts.latency[e].add(more.latency[e]);
    facts.openTimes.add(more.openTimes);
    for (auto& [kind, sample] : more.errors) {
      // operator[] makes a missing entry with a count of 0, which marks a kind met for the first
      // time; its first example is the one kept.
      auto& to = facts.errors[kind];
      if (to.count == 0) to.example = sample.example;
      to.count += sample.count;
    }
    facts.kernelStamped += more.kernelStamped;
    facts.readTimed += more.readTimed;
  }

  // Each poll collects before it asks, so `done` sees the sums to date. A condition on an exact
  // count cannot come true any more once the count has gone past it, so surplus deliveries can
  // fail the wait as well as missing ones.
  bool waitFor(Engine& engine, const std::function<bool(const Facts&)>& done) {
    return testsupport::waitUntil([&] {
      take(engine);
      return done(facts);
    });
  }

  // Errors whose kind or example says `part`.
  std::uint64_t errorsLike(const std::string& part) const {
    // A match adds the kind's whole count, though only one example per kind is looked at. The same
    // error can match several searches, so the sums may overlap.
    std::uint64_t n = 0;
    for (const auto& [kind, sample] : facts.errors) {
      if (kind.find(part) != std::string::npos || sample.example.find(part) != std::string::npos) n += sample.count;
    }
    return n;
  }
};

Plan planOf(std::vector<rig::engine::Group> groups, std::int64_t events, std::size_t threads = 2) {
  Plan plan;
  plan.groups = std::move(groups);
  plan.events = events;
  plan.size = payload;
  plan.threads = threads;
  return plan;
}

// Called before start, this puts every stamp in place before the first delivery, so each one can
// be timed as it comes.
void publishAll(Engine& engine, std::int64_t events) {
  for (std::int64_t seq = 1; seq <= events; ++seq) engine.published(0, seq, rig::Clock::now());
}

TEST(Engine, HoldsEveryStreamAndTimesEachDeliveryByTheKernelsStamp) {
  fixture::Origin origin;
  // Events 2 and 3 share one piece, so two blocks can come in one read and must still be counted
  // and timed apart. Six streams of three events give the 18 awaited below.
  origin.on("/stream", held({streamHeader, event(1), event(2) + event(3)}));
  Plan plan = planOf({{origin.url("/stream"), 6, 0}}, 3);
  plan.openingWindow = 2;  // one stream at a time on each thread
  Engine engine(plan);
  publishAll(engine, 3);
  engine.start();
  Totals totals;
  ASSERT_TRUE(totals.waitFor(engine, [](const Facts& f) { return f.delivered.received == 18; }));
  EXPECT_EQ(totals.facts.groups[0].streams, 6);
  EXPECT_EQ(totals.facts.groups[0].opened, 6);
  EXPECT_EQ(totals.facts.openTimes.count(), 6u);
  for (const auto& h : totals.facts.latency) EXPECT_EQ(h.count(), 6u);
  // Loopback bytes are stamped as they come off the device.
  EXPECT_EQ(totals.facts.kernelStamped, 18u);
  EXPECT_EQ(totals.facts.readTimed, 0u);
  EXPECT_EQ(engine.openNow(), 6);

  engine.stop(std::chrono::seconds(30));
  // The streams end after the last collect, so one more is needed to see those ends. Ended by
  // stop, they count as ended but not as early.
  totals.take(engine);
  EXPECT_EQ(totals.facts.groups[0].ended, 6);
  EXPECT_EQ(totals.facts.groups[0].endedEarly, 0);
  EXPECT_EQ(engine.openNow(), 0);
  EXPECT_EQ(engine.lost(), 0u);
  EXPECT_EQ(totals.facts.delivered.duplicated + totals.facts.delivered.outOfOrder + totals.facts.delivered.unexpected +
                totals.facts.delivered.corrupted,
            0u);
  EXPECT_TRUE(totals.facts.errors.empty());
}

// One stream per way a peer can go wrong, beside one that goes right: each
// costs its own stream and counts where it belongs, the good one loses nothing.
TEST(Engine, WhatAPeerSendsIsThatStreamsErrorAlone) {
  fixture::Origin origin;
  // There is no line end in these 70,000 bytes, so the block never completes and the engine has to
  // give up on its length.
  std::string tooLong = std::string(70'000, 'x');
  std::string corrupted = rig::eventBlock(1, payload);
  // Only the last filler byte changes. The number and the length still fit event 1, so nothing but
  // a comparison of the content can tell.
  corrupted.back() = 'y';
  struct Case {
    std::string path;
    std::vector<std::string> pieces;
  };
  std::vector<Case> cases = {
      {"/good", {streamHeader, event(1), event(2)}},
      {"/refused", {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}},
      {"/garbage", {"HTTP/1.1 2x0 what\r\n\r\n"}},
      {"/long", {streamHeader, tooLong}},
      {"/badchunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "zz\r\nnot a chunk\r\n"}},
      {"/foreign", {streamHeader, "id: 99\ndata: 99\n\n", "hello\r\n\r\n"}},
      {"/corrupt", {streamHeader, corrupted + "\n\n"}},
      {"/twice", {streamHeader, event(1), event(1)}},
      {"/backwards", {streamHeader, event(2), event(1)}},
  };
  std::vector<rig::engine::Group> groups;
  // Groups follow the order of the cases, so f.groups[3] is /long and f.groups[4] is /badchunk; a
  // case put in between shifts the indexes used below.
  for (const Case& c : cases) {
    origin.on(c.path, held(c.pieces));
    groups.push_back({origin.url(c.path), 1, 0});
  }
  Engine engine(planOf(groups, 2, 3));
  publishAll(engine, 2);
  engine.start();
  Totals totals;
  // The 5 received are 2 from /good, 1 from /twice and 2 from /backwards. The second copy on
  // /twice is the duplicate, event 1 after event 2 is out of order yet received, and both
  // unexpected blocks come from /foreign. The corrupted block is not among the received.
  ASSERT_TRUE(totals.waitFor(engine, [&](const Facts& f) {
    const auto& d = f.delivered;
    return d.received == 5 && d.duplicated == 1 && d.outOfOrder == 1 && d.unexpected == 2 && d.corrupted == 1 &&
           f.groups[3].endedEarly == 1 && f.groups[4].endedEarly == 1 && f.groups[1].failed == 1 &&
           f.groups[2].failed == 1;
  })) << totals.facts.delivered.received;
  const Facts& f = totals.facts;
  EXPECT_EQ(f.groups[0].opened, 1);
  EXPECT_EQ(f.groups[0].ended, 0);
  // Only the 5 received deliveries are timed: the duplicate and the corrupted block leave no
  // latency.
  EXPECT_EQ(f.latency[0].count() + f.latency[1].count(), 5u);
  EXPECT_EQ(totals.errorsLike("non 200 status code"), 1u);
  EXPECT_EQ(totals.errorsLike("malformed HTTP response"), 1u);
  EXPECT_EQ(totals.errorsLike("event block too long"), 1u);
  EXPECT_EQ(totals.errorsLike("err reading event"), 2u);
  EXPECT_EQ(totals.errorsLike("event block that the rig did not publish"), 2u);
  EXPECT_EQ(totals.errorsLike("event block that differs from the one published"), 1u);
  for (const auto& [kind, sample] : f.errors) EXPECT_FALSE(sample.example.empty()) << kind;
  // The two that ended early lost both events; the rest are still held.
  EXPECT_EQ(engine.lost(), 4u);
  // Still open are /good, /foreign, /corrupt, /twice and /backwards: a bad block alone does not
  // end its stream.
  EXPECT_EQ(engine.openNow(), 5);
  engine.stop(std::chrono::seconds(30));
}

TEST(Engine, AStreamThatEndsEarlyLosesWhatItDidNotGet) {
  fixture::Origin origin;
  origin.on("/short", fixture::Reply{{streamHeader, event(1)}, false});
  origin.on("/held", held({streamHeader, event(1), event(2), event(3)}));
  Engine engine(planOf({{origin.url("/short"), 2, 0}, {origin.url("/held"), 2, 0}}, 3));
  publishAll(engine, 3);
  engine.start();
  Totals totals;
  ASSERT_TRUE(totals.waitFor(
      engine, [](const Facts& f) { return f.groups[0].endedEarly == 2 && f.delivered.received == 2 + 6; }));
  // Each of the two /short streams lacks events 2 and 3.
  EXPECT_EQ(engine.lost(), 4u);
  // From here on the held streams end because the run does, so they must add nothing to the early
  // ends or to the 4 lost.
  engine.interrupted();
  engine.stop(std::chrono::seconds(30));
  totals.take(engine);
  EXPECT_EQ(totals.facts.groups[1].ended, 2);
  EXPECT_EQ(totals.facts.groups[1].endedEarly, 0);
  EXPECT_EQ(engine.lost(), 4u);
}

// An agent hears of a publication's stamp after its deliveries came.
TEST(Engine, DeliveriesWaitForTheirPublicationsStamp) {
  fixture::Origin origin;
  origin.on("/stream", held({streamHeader, event(1), event(2)}));
  Plan plan = planOf({{origin.url("/stream"), 3, 0}}, 2);
  plan.stampsFollow = true;
  Engine engine(plan);
  engine.start();
  Totals totals;
  ASSERT_TRUE(totals.waitFor(engine, [](const Facts& f) { return f.delivered.received == 6; }));
  EXPECT_EQ(totals.facts.latency[0].count() + totals.facts.latency[1].count(), 0u);
  auto before = rig::Clock::now() - std::chrono::seconds(2);
  engine.published(0, 1, before);
  engine.published(0, 2, before);
  totals.take(engine);
  EXPECT_EQ(totals.facts.latency[0].count(), 3u);
  EXPECT_EQ(totals.facts.latency[1].count(), 3u);
  // The stamps lie 2 s before the moment they are made, and the deliveries came somewhat earlier
  // than that moment. The latency is therefore a little under 2 s, and the bound of 1 s leaves
  // room for the difference.
  EXPECT_GT(totals.facts.latency[0].minMicros(), 1'000'000);
  engine.stop(std::chrono::seconds(30));
}

TEST(Engine, AStreamThatCannotConnectFailsAlone) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the kernel pick a free one and getsockname reads it back. The
  // socket never listens and is closed before the engine starts, so connecting to that port is
  // refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/stream";
  ::close(fd);
  fixture::Origin origin;
  origin.on("/stream", held({streamHeader, event(1)}));
  Engine engine(planOf({{refused, 2, 0}, {origin.url("/stream"), 2, 0}}, 1));
  publishAll(engine, 1);
  engine.start();
  Totals totals;
  ASSERT_TRUE(
      totals.waitFor(engine, [](const Facts& f) { return f.groups[0].failed == 2 && f.delivered.received == 2; }));
  // Each stream reports its own failure, so two streams to the same dead port give a count of 2.
  EXPECT_EQ(totals.errorsLike("failed to make request"), 2u);
  EXPECT_EQ(totals.facts.groups[1].opened, 2);
  engine.stop(std::chrono::seconds(30));
}

}  // namespace
