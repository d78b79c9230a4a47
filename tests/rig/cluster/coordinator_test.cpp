// The coordinator's side of joining and reporting, without the network: who
// may join, and that figures count once however often a report comes.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <csignal>

#include "rig/cluster/coordinator.hpp"
#include "rig/measure/accounting.hpp"
#include "rig/report/agents.hpp"
#include "rig/report/report.hpp"
#include "rig/settings/event.hpp"

namespace {

namespace json = boost::json;
using rig::Accounting;
using rig::Clock;
using namespace rig::cluster;

struct Fixture : ::testing::Test {
  Fixture() {
    settings.agents = 2;
    settings.streams = 10;
    settings.events = 3;
    // The plan is made from the settings, so these are filled in first. Coordinator and accounting
    // are then built from the same plan, so that their stream and endpoint numbers agree.
    plan = rig::makePlan(settings).first;
    coordinator.emplace(io, settings, plan);
    accounting.emplace(plan.streamsOf, plan.endpointOf, settings.events, settings.size, Clock::now());
    coordinator->attach(*accounting);
  }

  // An index of -1 leaves the choice to the coordinator, which gives the first free one: "a" gets
  // 0, then "b" gets 1. Only the status is returned; the body is dropped.
  int joinAs(const std::string& name, std::int64_t index = -1) {
    return coordinator->join(JoinRequest{name, "198.18.0.9", index}, "198.18.0.1").first;
  }

  // Agent 0's figures: `received` deliveries so far, each 2 ms after its
  // publish; `recorded` of them since the report before (all by default).
  AgentReport reportOf(std::int64_t number, std::uint64_t received, std::int64_t recorded = -1) {
    AgentReport r;
    r.index = 0;
    r.number = number;
    r.settled = 5;
    ProcessFigures p;
    p.process = 0;
    p.tally.streams = 5;
    p.tally.opened = 5;
    r.processes.push_back(p);
    r.deliveries.received = received;
    r.latency.push_back(LatencyPart{number, {}});
    r.latency[0].events[0].record(2'000, recorded < 0 ? received : static_cast<std::uint64_t>(recorded));
    r.stampsKnown[0] = 0;
    return r;
  }

  boost::asio::io_context io;
  rig::Settings settings;
  rig::Plan plan;
  // Optional because both need the finished plan, and because a test builds the coordinator anew
  // after changing the settings. Members are destroyed in reverse order, so the coordinator goes
  // before the io_context it was built on.
  std::optional<Coordinator> coordinator;
  std::optional<Accounting> accounting;
};

TEST_F(Fixture, JoinsTakeIndexesInOrderAndRefuseDuplicates) {
  auto [status, body] = coordinator->join(JoinRequest{"a", "198.18.0.9", -1}, "198.18.0.1");
  ASSERT_EQ(status, 200) << body;
  JoinReply reply;
  ASSERT_FALSE(tryValueTo(json::parse(body), reply));
  EXPECT_EQ(reply.index, 0);
  ASSERT_EQ(reply.processes.size(), 1u);
  EXPECT_EQ(reply.processes[0].host, "198.18.0.1");  // where the agent reached the coordinator
  EXPECT_EQ(reply.processes[0].port, 7000);
  EXPECT_EQ(reply.processes[0].streams, 5);

  struct Refused {
    const char* name;
    std::int64_t index;
    const char* says;
  };
  for (const Refused& r : {Refused{"a", -1, "already joined"}, Refused{"b", 0, "index 0 is taken by the agent a"},
                           Refused{"b", 2, "beyond the 2 agents"}}) {
    auto [code, text] = coordinator->join(JoinRequest{r.name, "", r.index}, "h");
    EXPECT_EQ(code, 409) << r.name;
    EXPECT_NE(text.find(r.says), std::string::npos) << text;
  }
  EXPECT_EQ(joinAs("b"), 200);
  EXPECT_EQ(coordinator->agents()[1].name, "b");
  EXPECT_EQ(coordinator->agents()[1].firstStream, 5);
  EXPECT_EQ(joinAs("c"), 409);
}

TEST_F(Fixture, ARepeatedReportCountsOnce) {
  ASSERT_EQ(joinAs("a"), 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(coordinator->report(reportOf(1, 4)).first, 200);
  EXPECT_EQ(accounting->deliveries().received, 4u);
  EXPECT_EQ(accounting->latency().count(), 4u);
  EXPECT_EQ(accounting->opened(), 5);

  EXPECT_EQ(coordinator->report(reportOf(2, 9, 5)).first, 200);
  EXPECT_EQ(coordinator->report(reportOf(1, 4)).first, 200);  // late, behind a newer one
  EXPECT_EQ(accounting->deliveries().received, 9u);
  EXPECT_EQ(accounting->latency().count(), 9u);
  EXPECT_EQ(accounting->eventFigures(0).count, 9u);
  EXPECT_EQ(accounting->latency().percentileMicros(50), 2'000);
}

// What only an agent sees of its streams reaches the run's figures as a
// local run has them: deliveries lost with a dead client apart from other
// losses, those in flight at a change and between polls not expected, and
// the storm's end once every agent's streams are back.
TEST_F(Fixture, AnAgentsOwnFactsAreTheRunsAsOnOneHost) {
  ASSERT_EQ(joinAs("a"), 200);
  ASSERT_EQ(joinAs("b"), 200);
  for (std::int64_t seq = 1; seq <= 3; ++seq) coordinator->published(0, seq, Clock::now());
  accounting->published(0, 3, Clock::now());
  AgentReport r = reportOf(1, 9);
  r.processes[0].tally.endedEarly = 2;
  r.processes[0].tally.ended = 2;
  r.lost = 4;
  r.lostDied = 3;
  r.inFlight = 2;
  r.changes = 7;
  r.backAfterNs = 1'500'000'000;
  ASSERT_EQ(coordinator->report(r).first, 200);
  rig::Counts c = accounting->counts();
  EXPECT_EQ(c.expected, 13u);  // 5 streams x 3 events, less the 2 in flight
  EXPECT_EQ(c.lost, 4u);
  EXPECT_EQ(c.lostDied, 3u);
  EXPECT_EQ(accounting->inFlightAtChange(), 2u);
  EXPECT_EQ(coordinator->changes(), 7u);
  // Agent b has not said its streams are back.
  EXPECT_FALSE(coordinator->backAfter());
  AgentReport other = reportOf(1, 0);
  other.index = 1;
  other.processes[0].process = 1;
  other.backAfterNs = 2'000'000'000;
  ASSERT_EQ(coordinator->report(other).first, 200);
  ASSERT_TRUE(coordinator->backAfter());
  EXPECT_EQ(coordinator->backAfter()->count(), 2'000'000'000);
  std::string table = rig::agentsTable(*coordinator, 0);
  EXPECT_NE(table.find("a, 198.18.0.9: 5 of 5, 9 of 13, 0 skipped, 4 lost (3 process died), 0 not arrived"),
            std::string::npos)
      << table;
}

// The run's rates are shared out over the agents by their streams, and each
// assignment names the channel its streams hold and the route they ask.
TEST(CoordinatorJoin, SharesTheRatesAndNamesEachAssignmentsChannel) {
  boost::asio::io_context io;
  rig::Settings settings;
  settings.agents = 2;
  settings.streams = 10;
  settings.events = 3;
  settings.load = rig::Load::Native;
  settings.openRate = 100;
  settings.churn = 4;
  settings.longPoll = true;
  settings.channels.count = 2;
  rig::Plan plan = rig::makePlan(settings).first;
  Coordinator coordinator(io, settings, plan);
  JoinReply reply;
  ASSERT_FALSE(tryValueTo(json::parse(coordinator.join(JoinRequest{"a", "", -1}, "h").second), reply));
  EXPECT_EQ(reply.openRate, 50);
  EXPECT_EQ(reply.churn, 2);
  EXPECT_TRUE(reply.longPoll);
  EXPECT_EQ(reply.channels.count, 2);
  ASSERT_EQ(reply.processes.size(), 1u);
  EXPECT_EQ(reply.processes[0].path, "poll/c0");
  EXPECT_EQ(reply.processes[0].channel, 0u);
}

// A report holds the latencies since the last one answered: one whose
// answer was lost comes again inside the next report, and counts once.
TEST_F(Fixture, AReportCarriesTheLatenciesSinceTheLastOneAnswered) {
  ASSERT_EQ(joinAs("a"), 200);
  EXPECT_EQ(coordinator->report(reportOf(1, 4)).first, 200);
  // Report 1's answer did not reach the agent: report 2 carries its part again.
  AgentReport second = reportOf(2, 6, 2);
  second.latency.insert(second.latency.begin(), reportOf(1, 4).latency.front());
  EXPECT_EQ(coordinator->report(second).first, 200);
  EXPECT_EQ(accounting->latency().count(), 6u);
  // Report 3 after report 2 was answered: its own part alone.
  EXPECT_EQ(coordinator->report(reportOf(3, 7, 1)).first, 200);
  EXPECT_EQ(accounting->latency().count(), 7u);
  EXPECT_EQ(coordinator->agents()[0].latency.count(), 7u);
  AgentReport beyond = reportOf(4, 8, 1);
  beyond.latency[0].events[5] = beyond.latency[0].events[0];
  EXPECT_EQ(coordinator->report(beyond).first, 400);
}

// A client of an agent's that dies mid-run is named once, with the streams
// it had open; one that ends at the stop, or with "done", is not.
TEST_F(Fixture, AnAgentsDeadClientIsNamed) {
  ASSERT_EQ(joinAs("a"), 200);
  ASSERT_EQ(coordinator->report(reportOf(1, 4)).first, 200);
  AgentReport died = reportOf(2, 4);
  died.processes[0].ended = true;
  died.processes[0].status = 137;
  died.processes[0].lastLine = "client.cpp:20: waiting for event";
  ASSERT_EQ(coordinator->report(died).first, 200);
  died.number = 3;
  ASSERT_EQ(coordinator->report(died).first, 200);
  // A death, as on one host, not a fault that ends the run: the agent's other streams go on.
  EXPECT_TRUE(coordinator->takeFailures().empty());
  std::vector<rig::Death> deaths = coordinator->takeDeaths();
  ASSERT_EQ(deaths.size(), 1u);
  EXPECT_EQ(deaths[0].name, "a/client-1");
  EXPECT_EQ(deaths[0].signal, SIGKILL);
  EXPECT_EQ(deaths[0].streams, 5);
  EXPECT_EQ(deaths[0].lastLine, "client.cpp:20: waiting for event");
  EXPECT_EQ(rig::deathText(deaths[0]).find("a/client-1 died"), 0u);
  EXPECT_TRUE(coordinator->takeDeaths().empty());
}

// Only an agent sees which of its streams ended early and what each missed,
// and which deliveries came before their stamp: the run's figures are the
// sums of the agents' own counts, however often each one reports.
TEST_F(Fixture, LostAndEarlyDeliveriesAreTheAgentsOwnCounts) {
  ASSERT_EQ(joinAs("a"), 200);
  accounting->published(0, 1, Clock::now());  // due to the agent's 5 open streams: 4 came
  AgentReport r = reportOf(1, 4);
  r.lost = 1;
  r.beforeStamp = 2;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(coordinator->report(r).first, 200);
  EXPECT_EQ(accounting->lost(), 1u);
  EXPECT_EQ(accounting->notArrived(), 0u);
  EXPECT_EQ(accounting->beforeStamp(), 2u);

  AgentReport later = reportOf(2, 4);  // the stream is open after all: not arrived, not lost
  EXPECT_EQ(coordinator->report(later).first, 200);
  EXPECT_EQ(accounting->lost(), 0u);
  EXPECT_EQ(accounting->notArrived(), 1u);

  AgentReport roundTrip;
  ASSERT_FALSE(tryValueTo(json::value_from(r), roundTrip));
  EXPECT_EQ(roundTrip.lost, 1u);
  EXPECT_EQ(roundTrip.beforeStamp, 2u);
}

// Agent a's client dies after event 1; the run sends events 2-3 to agent
// b's endpoint alone, as nobody reads a's. The dead client's streams are
// due them, whenever its death reached the coordinator: the expected count
// holds them, the agent hears how many the run sent, and what it finds lost
// is lost, not cut to what a's endpoint happened to be sent.
TEST_F(Fixture, ADeadClientsStreamsAreDueWhatTheRunSentOn) {
  ASSERT_EQ(joinAs("a"), 200);
  ASSERT_EQ(joinAs("b"), 200);
  Clock::time_point sent = Clock::now();
  for (std::size_t endpoint : {0, 1}) {
    accounting->published(endpoint, 1, sent);
    coordinator->published(endpoint, 1, sent);
  }
  AgentReport died = reportOf(1, 5);
  died.processes[0].tally.ended = 5;
  died.processes[0].tally.endedEarly = 5;
  died.processes[0].tally.died = true;
  died.processes[0].ended = true;
  died.processes[0].status = 137;
  ASSERT_EQ(coordinator->report(died).first, 200);
  for (std::int64_t seq : {2, 3}) {
    accounting->published(1, seq, sent);
    coordinator->published(1, seq, sent);
  }
  died.number = 2;
  died.stampsKnown[0] = 1;
  ReportReply reply;
  ASSERT_FALSE(tryValueTo(json::parse(coordinator->report(died).second), reply));
  EXPECT_EQ(reply.published, 3);
  EXPECT_EQ(coordinator->expectedOf(coordinator->agents()[0]), 15u);
  // The agent's next report counts the tails of what it was told the run sent.
  died.number = 3;
  died.lost = 10;
  died.lostDied = 10;
  ASSERT_EQ(coordinator->report(died).first, 200);
  AgentReport other = reportOf(1, 15);
  other.index = 1;
  other.processes[0].process = 1;
  ASSERT_EQ(coordinator->report(other).first, 200);
  rig::Counts c = accounting->counts();
  EXPECT_EQ(c.expected, 30u);
  EXPECT_EQ(c.lost, 10u);
  EXPECT_EQ(c.lostDied, 10u);
  EXPECT_EQ(c.notArrived, 0u);
}

// The agents table counts as the summary does: a corrupted delivery came,
// and only what the agent found lost is lost; the rest has not arrived.
TEST_F(Fixture, TheAgentsTableUsesTheSummarysCategories) {
  ASSERT_EQ(joinAs("a"), 200);
  accounting->published(0, 1, Clock::now());
  coordinator->published(0, 1, Clock::now());
  AgentReport r = reportOf(1, 3);
  r.deliveries.corrupted = 1;
  ASSERT_EQ(coordinator->report(r).first, 200);
  json::array agents = rig::agentsJson(*coordinator);
  const json::object& d = agents.at(0).at("deliveries").as_object();
  EXPECT_EQ(d.at("expected").to_number<int>(), 5);
  EXPECT_EQ(d.at("lost").to_number<int>(), 0);
  EXPECT_EQ(d.at("not_arrived").to_number<int>(), 1);
  EXPECT_EQ(d.at("corrupted").to_number<int>(), 1);
  EXPECT_EQ(accounting->lost(), 0u);
  EXPECT_EQ(accounting->notArrived(), 1u);
  EXPECT_NE(rig::agentsTable(*coordinator, 2000)
                .find("3 of 5, 0 skipped, 0 lost (0 process died), 1 not arrived, 1 corrupted"),
            std::string::npos)
      << rig::agentsTable(*coordinator, 2000);
}

// An agent's host counts its own TCP troubles: the agents table and its
// kernel line name them, as the coordinator's host has its own line.
TEST_F(Fixture, EachAgentsKernelCountersAreShown) {
  ASSERT_EQ(joinAs("a"), 200);
  AgentReport r = reportOf(1, 0);
  r.kernel.before = {{"Tcp.RetransSegs", 100}, {"TcpExt.TCPTimeouts", 3}, {"TcpExt.TCPSynRetrans", 0}};
  r.kernel.after = {{"Tcp.RetransSegs", 20'100}, {"TcpExt.TCPTimeouts", 14'720}, {"TcpExt.TCPSynRetrans", 0}};
  AgentReport travelled;
  ASSERT_FALSE(tryValueTo(json::value_from(r), travelled));
  EXPECT_EQ(travelled.kernel.after, r.kernel.after);
  ASSERT_EQ(coordinator->report(travelled).first, 200);

  std::string table = rig::agentsTable(*coordinator, 0);
  EXPECT_NE(table.find("a, 198.18.0.9: 5 of 5, 0 of 0, 0 skipped, 0 lost (0 process died), 0 not arrived, 0 corrupted, "
                       "clock unknown, no "
                       "deliveries, 20000 resent, "
                       "14717 RTOs"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("kernel      a: 20000 segments retransmitted"), std::string::npos) << table;
  EXPECT_NE(table.find("14717 retransmission timeouts"), std::string::npos) << table;
  json::array agents = rig::agentsJson(*coordinator);
  EXPECT_EQ(agents[0].at("kernel_tcp").at("delta").at("TcpExt.TCPTimeouts").to_number<int>(), 14'717);
}

TEST_F(Fixture, ReportsCarryThePublicationStampsNotYetKnown) {
  ASSERT_EQ(joinAs("a"), 200);
  Clock::time_point sent = Clock::now();
  coordinator->published(0, 1, sent);
  coordinator->published(1, 1, sent);  // agent b's endpoint
  AgentReport r = reportOf(1, 0);
  ReportReply reply;
  ASSERT_FALSE(tryValueTo(json::parse(coordinator->report(r).second), reply));
  ASSERT_EQ(reply.stamps.size(), 1u);
  EXPECT_EQ(reply.stamps[0].size(), 1u);
  EXPECT_FALSE(reply.stop);

  r = reportOf(2, 0);
  r.stampsKnown[0] = 1;
  ReportReply next;
  ASSERT_FALSE(tryValueTo(json::parse(coordinator->report(r).second), next));
  EXPECT_TRUE(next.stamps.empty());
}

TEST_F(Fixture, ReportsOfOthersAreRefused) {
  ASSERT_EQ(joinAs("a"), 200);
  AgentReport unknown = reportOf(1, 1);
  unknown.index = 1;  // nobody joined there
  EXPECT_EQ(coordinator->report(unknown).first, 404);
  AgentReport foreign = reportOf(1, 1);
  foreign.processes[0].process = 1;  // agent b's client
  EXPECT_EQ(coordinator->report(foreign).first, 400);
  // Both refused reports carried one delivery, so a zero here shows that they were turned away
  // before any figure was added.
  EXPECT_EQ(accounting->deliveries().received, 0u);
}

TEST_F(Fixture, AnAgentWhoseStreamsDoNotOpenIsNamed) {
  ASSERT_EQ(joinAs("a"), 200);
  ASSERT_EQ(joinAs("b"), 200);
  EXPECT_EQ(coordinator->report(reportOf(1, 0)).first, 200);  // a: all 5 settled
  // Agent b has joined but never reported, which counts as 0 of its 5 streams settled.
  coordinator->streamsWaited();
  std::vector<std::string> failures = coordinator->takeFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "agent b did not open its streams: 0 of 5 opened or failed (streams 5-9)");
}

TEST_F(Fixture, TheWaitForAgentsEndsSayingHowManyJoined) {
  settings.listen = "127.0.0.1:0";
  settings.agentWaitSeconds = 1;
  // Built anew so that it takes the changed settings. Port 0 lets the system pick a free port, so
  // that test runs side by side do not collide.
  coordinator.emplace(io, settings, plan);
  ASSERT_EQ(joinAs("a"), 200);
  // Stopping the context once gather ends lets run() return even if other work is still pending on
  // it.
  boost::asio::co_spawn(io, coordinator->gather([] { return false; }), [&](std::exception_ptr) { io.stop(); });
  io.run();
  std::vector<std::string> failures = coordinator->takeFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "only 1 of 2 agents joined within --agent-wait 1 s: a");
  EXPECT_EQ(joinAs("b"), 409);  // too late
}

// A report read back from its JSON is the report sent; one with a field
// missing or mistyped is refused whole, with the reason.
TEST_F(Fixture, ReportsTravelAsJsonAndMalformedOnesAreRefused) {
  AgentReport sent = reportOf(3, 7);
  sent.final = true;
  sent.processes[0].lastOutLine = "done";
  sent.errors["failed to make request: refused"] = rig::ErrorKind{2, "failed to make request: dial: refused"};
  json::value text = json::value_from(sent);
  AgentReport back;
  ASSERT_FALSE(tryValueTo(text, back));
  EXPECT_EQ(json::serialize(json::value_from(back)), json::serialize(text));

  for (const char* field : {"number", "deliveries", "latency"}) {
    json::value broken = text;
    broken.as_object().erase(field);
    AgentReport r;
    platform::Error error = tryValueTo(broken, r);
    ASSERT_TRUE(error) << field;
    EXPECT_NE(error.text().find("report malformed"), std::string::npos) << error.text();
  }
  json::value negative = text;
  negative.as_object()["deliveries"].as_object()["received"] = -1;
  AgentReport r;
  EXPECT_TRUE(tryValueTo(negative, r));
}

// On an agent an event can arrive before the coordinator's stamp of its
// publication does: its latency is recorded once the stamp comes.
TEST(AgentAccounting, ADeliveryBeforeItsStampKeepsItsLatency) {
  auto start = Clock::now();
  Accounting a({1}, {0}, 1, 32, start);
  a.stampsFollow();
  std::vector<std::int64_t> seen;
  a.onLatency([&](std::size_t, std::int64_t micros) { seen.push_back(micros); });
  a.clientEntry(0, "client.cpp:20: waiting for event", start);
  a.clientEntry(0, "client.cpp:37: client 0 got event: " + rig::eventBlock(1, 32) + " ",
                start + std::chrono::milliseconds(5));
  EXPECT_EQ(a.deliveries().received, 1u);
  EXPECT_EQ(a.deliveries().unexpected, 0u);
  EXPECT_TRUE(seen.empty());
  a.published(0, 1, start + std::chrono::milliseconds(2));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], 3'000);
  EXPECT_EQ(a.latency().count(), 1u);
}

}  // namespace

// The messages' bytes, key by key: an agent and a coordinator of builds a
// little apart must still read each other.
TEST(Protocol, MessagesKeepTheirBytes) {
  JoinRequest join{"agent-a", "198.18.0.9", 2};
  JoinReply assigned;
  assigned.index = 1;
  assigned.events = 3;
  assigned.size = 64;
  assigned.processes = {Assignment{4, 5, 20, 1, "198.18.0.1", 7000, "stream/c3", 3}};
  assigned.load = "native";
  assigned.channels = rig::ChannelSpread{4, 0, true};
  assigned.openRate = 12.5;
  assigned.churn = 2;
  assigned.longPoll = false;
  assigned.perTarget = true;
  assigned.logs = "none";
  AgentReport report;
  report.index = 1;
  report.number = 7;
  report.final = true;
  report.clockKnown = true;
  report.offsetNs = -1500;
  report.boundNs = 200;
  report.settled = 5;
  report.stampsKnown[1] = 3;
  ProcessFigures p;
  p.process = 4;
  p.tally = rig::ProcessTally{5, 1, 2, 5, 0, 5, 0};
  p.ended = true;
  p.status = 0;
  p.lastLine = "closed";
  p.lastOutLine = "done";
  p.peakKiB = 900;
  p.cpuSeconds = 0.25;
  report.processes.push_back(p);
  report.deliveries = rig::Deliveries{15, 1, 0, 0, 0};
  report.lost = 2;
  report.latency.push_back(LatencyPart{7, {}});
  report.latency[0].events[0].record(2'000, 3);
  report.opens.record(40, 5);
  report.errors["refused"] = rig::ErrorKind{2, "dial: refused"};
  report.kernel.before["Tcp.RetransSegs"] = 4;
  report.kernel.after["Tcp.RetransSegs"] = 9;
  report.lostDied = 1;
  report.inFlight = 3;
  report.changes = 4;
  report.backAfterNs = 2'000'000;
  ReportReply reply{true, true, 5'000, 7'000, {{1, {10, 20}}}, 30};
  std::vector<std::pair<std::string, std::string>> cases = {
      {json::serialize(json::value_from(join)), R"({"name":"agent-a","address":"198.18.0.9","index":2})"},
      {json::serialize(json::value_from(assigned)),
       std::string(
           R"({"index":1,"events":3,"size":64,"processes":[{"process":4,"streams":5,"first_stream":20,"endpoint":1,"host":"198.18.0.1","port":7000,"path":"stream/c3","channel":3}],)") +
           R"("load":"native","channels":{"count":4,"zipf":0E0,"each":true},"open_rate":1.25E1,"churn":2E0,"long_poll":false,"per_target":true,"logs":"none","probes":0})"},
      {json::serialize(json::value_from(report)),
       std::string(
           R"({"index":1,"number":7,"final":true,"clock":{"known":true,"offset_ns":-1500,"bound_ns":200},"settled":5,"stamps_known":[[1,3]],)") +
           R"("processes":[{"process":4,"tally":{"streams":5,"waits":1,"event_lines":2,"opened":5,"failed":0,"ended":5,"ended_early":0,"died":false},"ended":true,"status":0,"last_line":"closed","last_out_line":"done","peak_kib":900,"cpu_seconds":2.5E-1,"received":0,"latency":{"scheme":"log-linear-us-3sd-v1","min":0,"max":0,"buckets":[]}}],)" +
           R"("deliveries":{"received":15,"duplicated":1,"out_of_order":0,"unexpected":0,"corrupted":0},"lost":2,"lost_died":1,"in_flight":3,"between_polls":0,)" +
           R"("changes":4,"back_after_ns":2000000,"probes":{"streams":0,"opened":0,"received":0,"kernel_stamped":0,"latency":{"scheme":"log-linear-us-3sd-v1","min":0,"max":0,"buckets":[]}},)" +
           R"("skipped":0,"before_stamp":0,)" +
           R"("latency":[{"number":7,"events":[[0,{"scheme":"log-linear-us-3sd-v1","min":2000,"max":2000,"buckets":[[2000,3]]}]]}],)" +
           R"("opens":{"scheme":"log-linear-us-3sd-v1","min":40,"max":40,"buckets":[[40,5]]},"errors":[{"kind":"refused","count":2,"example":"dial: refused"}],)" +
           R"("kernel":{"before":{"Tcp.RetransSegs":4},"published":{},"after":{"Tcp.RetransSegs":9}}})"},
      {json::serialize(json::value_from(reply)),
       R"({"stop":true,"churn":true,"reconnect_at":5000,"open_at":7000,"stamps":[{"endpoint":1,"stamps":[10,20]}],"published":30})"}};
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // And read back whole: the engine's settings reach the agent as sent.
  JoinReply back;
  ASSERT_FALSE(tryValueTo(json::value_from(assigned), back));
  EXPECT_EQ(back.processes.at(0).path, "stream/c3");
  EXPECT_EQ(back.processes.at(0).channel, 3u);
  EXPECT_EQ(back.channels.count, 4);
  EXPECT_TRUE(back.channels.each);
  EXPECT_EQ(back.openRate, 12.5);
  EXPECT_EQ(back.churn, 2);
  EXPECT_TRUE(back.perTarget);
  EXPECT_EQ(back.logs, "none");
  AgentReport reportBack;
  ASSERT_FALSE(tryValueTo(json::value_from(report), reportBack));
  EXPECT_EQ(reportBack.lostDied, 1u);
  EXPECT_EQ(reportBack.inFlight, 3u);
  EXPECT_EQ(reportBack.backAfterNs, 2'000'000);
  ReportReply replyBack;
  ASSERT_FALSE(tryValueTo(json::value_from(reply), replyBack));
  EXPECT_TRUE(replyBack.churn);
  EXPECT_EQ(replyBack.reconnectAt, 5'000);
  EXPECT_EQ(replyBack.published, 30);
}
