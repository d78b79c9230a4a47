// The rig's verdict end to end: against an intermediary that misbehaves on
// purpose, against one that never answers, with arguments that cannot work,
// and with payloads the proxy cuts. The rig binds the fixed ports, so CTest
// runs these under the port lock.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cmd/rig/scripted_intermediary.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using fixture::Deed;
using testsupport::Process;

std::string freshDir(const std::string& name) { return testsupport::freshDir("rig-verdict", name); }

json::value readReport(const std::string& dir) { return json::parse(testsupport::readFile(dir + "/report.json")); }

std::int64_t number(const json::value& report, const char* pointer) {
  return report.at_pointer(pointer).to_number<std::int64_t>();
}

std::vector<std::string> reasons(const json::value& report) {
  std::vector<std::string> out;
  for (const auto& r : report.at("reasons").as_array()) out.emplace_back(r.as_string());
  return out;
}

std::vector<std::string> against(const fixture::ScriptedIntermediary& intermediary, const std::string& dir,
                                 std::vector<std::string> more) {
  std::vector<std::string> argv{RIG_BIN,
                                "--intermediary",
                                intermediary.address(),
                                "--publish",
                                intermediary.publishUrl(),
                                "--proxy",
                                "off",
                                "--report",
                                dir};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// The same counts whichever load held the streams: the rig's engine (the
// default against an intermediary of your own) or client processes.
class RigVerdictLoads : public ::testing::TestWithParam<const char*> {};

TEST_P(RigVerdictLoads, EachFaultOfTheIntermediaryIsNamedAndCountedExactly) {
  // Six streams, four events; each stream meets one fault.
  fixture::ScriptedIntermediary intermediary([](int stream, std::int64_t seq) {
    switch (stream) {
      case 0:
        return seq == 2 ? Deed::Drop : Deed::Send;  // 1 skipped: events 3 and 4 came
      case 1:
        return seq == 2 ? Deed::SendTwice : Deed::Send;  // 1 duplicated
      case 2:
        return seq == 2 ? Deed::HoldBack : Deed::Send;  // 1 out of order (3 before 2)
      case 3:
        return seq == 2 ? Deed::SendAndClose : Deed::Send;  // ended early, 3 and 4 lost
      case 4:
        return seq == 3 ? Deed::Cut : Deed::Send;  // 1 corrupted
      case 5:
        return seq == 4 ? Deed::Drop : Deed::Send;  // 1 not arrived: nothing came after it
      default:
        return Deed::Send;
    }
  });
  std::string dir = freshDir(std::string("faults-") + GetParam());
  Process rig(against(intermediary, dir,
                      {"--streams", "6", "--events", "4", "--rate", "20", "--size", "40", "--load", GetParam(),
                       // The script's faults go by stream number: no probe may take one.
                       "--probes", "0"}),
              "rig-verdict-faults");
  ASSERT_EQ(rig.wait(120s), 1) << rig.out() << rig.err();
  json::value report = readReport(dir);
  EXPECT_EQ(report.at("result").as_string(), "failed");
  EXPECT_EQ(report.at("load").as_string(), GetParam());
  EXPECT_EQ(number(report, "/streams/opened"), 6);
  EXPECT_EQ(number(report, "/streams/ended_early"), 1);
  EXPECT_EQ(number(report, "/events/published"), 4);
  EXPECT_EQ(number(report, "/deliveries/expected"), 24);
  EXPECT_EQ(number(report, "/deliveries/received"), 19);
  EXPECT_EQ(number(report, "/deliveries/skipped"), 1);
  EXPECT_EQ(number(report, "/deliveries/lost"), 2);
  EXPECT_EQ(number(report, "/deliveries/not_arrived"), 1);
  EXPECT_EQ(number(report, "/deliveries/corrupted"), 1);
  EXPECT_EQ(number(report, "/deliveries/duplicated"), 1);
  EXPECT_EQ(number(report, "/deliveries/out_of_order"), 1);
  EXPECT_EQ(number(report, "/deliveries/over_delivered"), 0);
  EXPECT_EQ(number(report, "/deliveries/unexpected"), 0);
  EXPECT_EQ(reasons(report),
            (std::vector<std::string>{
                "1 streams ended early", "1 deliveries skipped (a later event came on the stream)", "2 deliveries lost",
                "1 deliveries not arrived within the limit (nothing arrived "
                "for 10 s)",
                "1 deliveries corrupted", "1 deliveries duplicated", "1 deliveries out of order"}));
  EXPECT_NE(rig.out().find(
                "deliveries  19 of 24, 1 skipped, 2 lost, 1 not arrived within the limit (nothing arrived for 10 s), "
                "1 duplicated, 1 out of order, 1 corrupted"),
            std::string::npos)
      << rig.out();
  EXPECT_NE(rig.out().find("result      FAILED: 1 streams ended early; 1 deliveries skipped (a later event came on "
                           "the stream); 2 deliveries lost"),
            std::string::npos)
      << rig.out();
}

INSTANTIATE_TEST_SUITE_P(Load, RigVerdictLoads, ::testing::Values("native", "client"));

TEST(RigVerdict, AStallIsNamedThoughEveryDeliveryArrives) {
  fixture::ScriptedIntermediary intermediary([](int, std::int64_t) { return Deed::Send; });
  intermediary.pauseBefore(3, 3500ms);
  std::string dir = freshDir("stall");
  Process rig(against(intermediary, dir, {"--streams", "4", "--events", "5", "--rate", "20"}), "rig-verdict-stall");
  ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
  json::value report = readReport(dir);
  EXPECT_EQ(number(report, "/deliveries/received"), 20);
  const json::array& stalls = report.at("stalls").as_array();
  ASSERT_EQ(stalls.size(), 1u) << json::serialize(report.at("stalls"));
  double from = stalls[0].at("from_s").to_number<double>();
  double until = stalls[0].at("until_s").to_number<double>();
  EXPECT_GE(until - from, 3.0);
  EXPECT_LT(from, 1.0);
  EXPECT_EQ(stalls[0].at("due").to_number<std::int64_t>(), 4);
  EXPECT_NE(rig.out().find("stalls      1 with no delivery on any stream for over 2 s while deliveries were due: "),
            std::string::npos)
      << rig.out();
}

TEST(RigVerdict, AStreamExpectsTheEventsOfItsChannelAlone) {
  // Six streams over three channels, six events one channel after another:
  // two for each stream. An intermediary that crosses channels sends each
  // stream the four of the others too.
  for (bool cross : {false, true}) {
    SCOPED_TRACE(cross ? "crossing channels" : "each to its channel");
    fixture::ScriptedIntermediary intermediary([](int, std::int64_t) { return Deed::Send; }, false, cross);
    std::string dir = freshDir(cross ? "channels-crossed" : "channels");
    Process rig(
        against(intermediary, dir,
                {"--streams", "6", "--events", "6", "--rate", "20", "--channels", "3", "--publish-mode", "each"}),
        "rig-verdict-channels");
    ASSERT_EQ(rig.wait(120s), cross ? 1 : 0) << rig.out() << rig.err();
    json::value report = readReport(dir);
    EXPECT_EQ(number(report, "/deliveries/expected"), 12);
    EXPECT_EQ(number(report, "/deliveries/received"), 12);
    EXPECT_EQ(number(report, "/deliveries/unexpected"), cross ? 24 : 0);
    EXPECT_EQ(report.at_pointer("/channels/publish_mode").as_string(), "each");
    EXPECT_EQ(rig.out().find("event published to another channel") != std::string::npos, cross) << rig.out();
  }
}

TEST(RigVerdict, EmbeddedGripdHoldsEachStreamOnTheChannelTheRigsOriginNames) {
  std::string dir = freshDir("channels-embedded");
  Process rig({RIG_BIN, "--streams", "40", "--events", "8", "--rate", "40", "--channels", "4", "--channel-spread",
               "zipf:1", "--report", dir},
              "rig-verdict-channels-embedded");
  ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
  json::value report = readReport(dir);
  EXPECT_EQ(number(report, "/deliveries/received"), 320);
  EXPECT_EQ(number(report, "/proxy/lines_received"), number(report, "/proxy/lines_expected"));
  EXPECT_NE(rig.out().find("over 4 channels (zipf:1), each event to every one"), std::string::npos) << rig.out();
  // No `server`: the rig's origin stands in.
  for (const auto& p : report.at("processes").as_array()) EXPECT_NE(p.at("role").as_string(), "server");
}

TEST(RigVerdict, StreamsAreSpreadOverIntermediariesAndEachIsAccountedApart) {
  fixture::ScriptedIntermediary a([](int, std::int64_t) { return Deed::Send; });
  fixture::ScriptedIntermediary b([](int, std::int64_t seq) { return seq == 2 ? Deed::Drop : Deed::Send; });
  std::string dir = freshDir("several");
  Process rig(
      {RIG_BIN, "--intermediary", a.address() + "," + b.address(), "--publish", a.publishUrl() + "," + b.publishUrl(),
       "--proxy", "off", "--report", dir, "--streams", "6", "--events", "4", "--rate", "20"},
      "rig-verdict-several");
  ASSERT_EQ(rig.wait(120s), 1) << rig.out() << rig.err();
  EXPECT_EQ(a.streams(), 3);
  EXPECT_EQ(b.streams(), 3);
  EXPECT_EQ(a.published(), 4);
  EXPECT_EQ(b.published(), 4);
  json::value report = readReport(dir);
  EXPECT_EQ(number(report, "/deliveries/received"), 21);
  EXPECT_EQ(number(report, "/deliveries/skipped"), 3);
  const json::array& via = report.at("intermediaries").as_array();
  ASSERT_EQ(via.size(), 2u);
  EXPECT_EQ(via[0].at("address").as_string(), a.address());
  EXPECT_EQ(number(via[0], "/received"), 12);
  EXPECT_EQ(number(via[0], "/expected"), 12);
  EXPECT_EQ(number(via[1], "/received"), 9);
  EXPECT_EQ(number(via[1], "/latency_ms/count"), 9);
  EXPECT_NE(rig.out().find("via         " + a.address() + ": 12 of 12, p50 "), std::string::npos) << rig.out();
  EXPECT_NE(rig.out().find("            " + b.address() + ": 9 of 12, p50 "), std::string::npos) << rig.out();
}

TEST(RigVerdict, TheIntermediarysOwnProcessesAreMeasuredBesideTheRigs) {
  // The scripted intermediary runs in this test's own process.
  fixture::ScriptedIntermediary intermediary([](int, std::int64_t) { return Deed::Send; });
  std::string dir = freshDir("cost");
  std::string pid = std::to_string(getpid());
  Process rig(
      against(intermediary, dir, {"--streams", "50", "--events", "10", "--rate", "20", "--intermediary-pids", pid}),
      "rig-verdict-cost");
  ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
  json::value report = readReport(dir);
  EXPECT_EQ(report.at_pointer("/intermediary_cost/watched").as_string(), "pids " + pid);
  EXPECT_EQ(number(report, "/intermediary_cost/publishing_deliveries"), 500);
  EXPECT_EQ(number(report, "/intermediary_cost/streams_held"), 50);
  EXPECT_GT(report.at_pointer("/intermediary_cost/cpu_us_per_delivery").to_number<double>(), 0);
  EXPECT_GT(number(report, "/intermediary_cost/peak_resident_kib"), 0);
  bool series = false;
  for (const auto& p : report.at_pointer("/series/processes").as_array()) {
    series = series || p.at("role").as_string() == "intermediary";
  }
  EXPECT_TRUE(series);
  EXPECT_NE(rig.out().find("intermediary pids " + pid + ": "), std::string::npos) << rig.out();
  EXPECT_NE(rig.out().find("% of all CPU the run used\nrig"), std::string::npos) << rig.out();
}

TEST(RigVerdict, PacedOpeningsGetPastAnIntermediaryThatRefusesBursts) {
  // At most 5 new streams in any 250 ms: 40 at once are mostly refused, and
  // each refusal says why; 40 at 10 a second all open.
  for (bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "at once");
    fixture::ScriptedIntermediary intermediary([](int, std::int64_t) { return Deed::Send; });
    intermediary.refuseBurstsOver(5, 250ms);
    std::string dir = freshDir(paced ? "paced" : "burst");
    std::vector<std::string> more{"--streams", "40", "--events", "2", "--rate", "20"};
    if (paced) more.insert(more.end(), {"--open-rate", "10"});
    Process rig(against(intermediary, dir, more), "rig-verdict-paced");
    ASSERT_EQ(rig.wait(120s), paced ? 0 : 1) << rig.out() << rig.err();
    json::value report = readReport(dir);
    EXPECT_EQ(number(report, "/streams/opened"), paced ? 40 : 40 - intermediary.refused());
    EXPECT_EQ(intermediary.refused() == 0, paced);
    if (paced) {
      double achieved = report.at_pointer("/streams/achieved_open_rate_per_s").to_number<double>();
      EXPECT_GT(achieved, 8);
      EXPECT_LT(achieved, 11);
      EXPECT_NE(rig.out().find("openings    paced at 10/s: "), std::string::npos) << rig.out();
    } else {
      EXPECT_NE(rig.out().find("non 200 status code, code=500: Accept service unavailable."), std::string::npos)
          << rig.out();
    }
  }
}

TEST(RigVerdict, AReconnectStormCountsWhatWasInFlightApartFromWhatWasLost) {
  // 20 streams, 60 events at 40/s; at 0.5 s every stream closes and they
  // open again at 20/s, so each is away for up to a second: the events
  // published meanwhile are in flight at the change, not lost.
  fixture::ScriptedIntermediary intermediary([](int, std::int64_t) { return Deed::Send; });
  std::string dir = freshDir("reconnect");
  Process rig(
      against(intermediary, dir,
              {"--streams", "20", "--events", "60", "--rate", "40", "--reconnect-at", "0.5", "--open-rate", "20"}),
      "rig-verdict-reconnect");
  ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
  EXPECT_EQ(intermediary.streams(), 40);
  json::value report = readReport(dir);
  std::int64_t inFlight = number(report, "/reconnect/in_flight_at_change");
  EXPECT_GT(inFlight, 20);
  EXPECT_EQ(number(report, "/deliveries/expected"), 20 * 60 - inFlight);
  EXPECT_EQ(number(report, "/deliveries/received"), 20 * 60 - inFlight);
  EXPECT_EQ(number(report, "/deliveries/skipped"), 0);
  EXPECT_EQ(number(report, "/deliveries/lost"), 0);
  EXPECT_EQ(number(report, "/streams/ended_early"), 0);
  double back = report.at_pointer("/reconnect/back_after_s").to_number<double>();
  EXPECT_GT(back, 0.8);
  EXPECT_LT(back, 3.0);
  EXPECT_NE(rig.out().find("reconnect   every stream closed 0.5 s into the publishing: all open again after "),
            std::string::npos)
      << rig.out();
}

TEST(RigVerdict, ChurnedStreamsExpectTheEventsOfTheirOwnTimeOpen) {
  // 20 streams, 60 events at 40/s, 20 streams a second closing and opening
  // again: each expects what was published while it was open.
  fixture::ScriptedIntermediary intermediary([](int, std::int64_t) { return Deed::Send; });
  std::string dir = freshDir("churn");
  Process rig(against(intermediary, dir, {"--streams", "20", "--events", "60", "--rate", "40", "--churn", "20"}),
              "rig-verdict-churn");
  ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
  json::value report = readReport(dir);
  std::int64_t changes = number(report, "/churn/changes");
  EXPECT_GE(changes, 15);
  EXPECT_EQ(intermediary.streams(), 20 + changes);
  std::int64_t inFlight = number(report, "/churn/in_flight_at_change");
  EXPECT_EQ(number(report, "/deliveries/expected"), 20 * 60 - inFlight);
  EXPECT_EQ(number(report, "/deliveries/received"), 20 * 60 - inFlight);
  EXPECT_EQ(number(report, "/deliveries/skipped"), 0);
  EXPECT_EQ(number(report, "/streams/ended_early"), 0);
  EXPECT_NE(rig.out().find("churn       20 streams a second closed and opened again: "), std::string::npos)
      << rig.out();
}

TEST(RigVerdict, LongPollClientsGetEachEventAsTheAnswerToAPoll) {
  // gripd holds each poll in response mode on the channel the rig's origin
  // names; every publication answers the polls held then.
  std::string dir = freshDir("longpoll");
  Process rig({RIG_BIN, "--load", "native", "--transport", "longpoll", "--streams", "50", "--events", "10", "--rate",
               "10", "--report", dir},
              "rig-verdict-longpoll");
  ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
  json::value report = readReport(dir);
  EXPECT_EQ(report.at("transport").as_string(), "longpoll");
  std::int64_t between = number(report, "/between_polls");
  EXPECT_EQ(number(report, "/deliveries/expected"), 500 - between);
  EXPECT_EQ(number(report, "/deliveries/received"), 500 - between);
  EXPECT_EQ(number(report, "/latency_ms/count"), 500 - between);
  EXPECT_NE(rig.out().find("long-poll   each stream a client that polls again once answered; "), std::string::npos)
      << rig.out();
}

TEST(RigVerdict, AnEventAPollingClientMissedIsBetweenPollsNotLost) {
  // Event 3 answers no poll: each client's poll is answered by event 4 instead.
  fixture::ScriptedIntermediary intermediary([](int, std::int64_t seq) { return seq == 3 ? Deed::Drop : Deed::Send; });
  std::string dir = freshDir("between-polls");
  Process rig(
      against(intermediary, dir, {"--streams", "8", "--events", "5", "--rate", "20", "--transport", "longpoll"}),
      "rig-verdict-between-polls");
  ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
  json::value report = readReport(dir);
  EXPECT_EQ(number(report, "/between_polls"), 8);
  EXPECT_EQ(number(report, "/deliveries/expected"), 32);
  EXPECT_EQ(number(report, "/deliveries/received"), 32);
  EXPECT_EQ(number(report, "/deliveries/skipped"), 0);
  EXPECT_EQ(number(report, "/deliveries/lost"), 0);
  EXPECT_NE(rig.out().find("8 events published while a client was between polls"), std::string::npos) << rig.out();
}

// The engine reads no text: a line forged inside one stream's event block
// delivers nothing to the stream it names.
TEST(RigVerdict, ALineForgedInsideAnEventBlockDeliversNothing) {
  fixture::ScriptedIntermediary intermediary([](int stream, std::int64_t seq) {
    if (seq != 2) return Deed::Send;
    return stream == 0 ? Deed::Drop : stream == 1 ? Deed::Forge : Deed::Send;
  });
  std::string dir = freshDir("forged");
  Process rig(against(intermediary, dir, {"--streams", "3", "--events", "3", "--rate", "20", "--load", "native"}),
              "rig-verdict-forged");
  ASSERT_EQ(rig.wait(120s), 1) << rig.out() << rig.err();
  json::value report = readReport(dir);
  EXPECT_EQ(report.at("result").as_string(), "failed");
  EXPECT_EQ(number(report, "/deliveries/received"), 7);
  EXPECT_EQ(number(report, "/deliveries/corrupted"), 1);
  EXPECT_EQ(number(report, "/deliveries/skipped"), 1);
}

TEST(RigVerdict, ASilentStreamTargetIsNamedAndNothingIsPublished) {
  fixture::ScriptedIntermediary intermediary([](int, std::int64_t) { return Deed::Send; }, true);
  std::string dir = freshDir("silent");
  auto started = std::chrono::steady_clock::now();
  Process rig(against(intermediary, dir, {"--streams", "20"}), "rig-verdict-silent");
  ASSERT_EQ(rig.wait(120s), 1) << rig.out() << rig.err();
  // 15 s of silence, then the clients' orderly stop.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
  EXPECT_NE(rig.out().find(intermediary.address() + " accepted connections but sent no response within 15 s"),
            std::string::npos)
      << rig.out();
  EXPECT_NE(rig.out().find("deliveries  none: no stream opened"), std::string::npos) << rig.out();
  EXPECT_EQ(intermediary.streams(), 20);
  EXPECT_EQ(intermediary.published(), 0);
  EXPECT_EQ(number(readReport(dir), "/events/published"), 0);
}

TEST(RigVerdict, TheRunEndsOnceEveryStreamHasEnded) {
  fixture::ScriptedIntermediary intermediary(
      [](int, std::int64_t seq) { return seq == 1 ? Deed::SendAndClose : Deed::Send; });
  std::string dir = freshDir("ended");
  // A hundred events at 2/s would take 50 s; the streams are gone after the first.
  Process rig(against(intermediary, dir, {"--streams", "10", "--events", "100", "--rate", "2"}), "rig-verdict-ended");
  ASSERT_EQ(rig.wait(30s), 1) << rig.out() << rig.err();
  json::value report = readReport(dir);
  EXPECT_EQ(number(report, "/streams/ended_early"), 10);
  EXPECT_EQ(number(report, "/events/published"), 1);
  EXPECT_EQ(number(report, "/deliveries/received"), 10);
  EXPECT_EQ(intermediary.published(), 1);
}

TEST(RigVerdict, ArgumentsThatCannotWorkAreRefusedBeforeAnythingStarts) {
  std::string file = freshDir("file");
  std::ofstream(file) << "not a folder\n";
  struct Bad {
    std::vector<std::string> args;
    const char* says;
  };
  const Bad bads[] = {
      {{"--report", file}, "--report must name a folder"},
      {{"--report", file + "/report"}, "--report must name a folder"},
      {{"--intermediary", "localhost:7300", "--publish", "https://localhost:7302/publish/"}, "--publish must be"},
      {{"--intermediary", "localhost:7300", "--publish", "ftp://localhost/publish/"}, "--publish must be"},
      {{"--intermediary", "localhost:7300", "--publish", "localhost:7302/publish/"}, "--publish must be"},
      {{"--channels", "0"}, "--channels must be a whole number from 1"},
      {{"--channels", "2.5"}, "--channels must be a whole number from 1"},
      {{"--channels", "3", "--channel-spread", "zipf:0"}, "--channel-spread must be even or zipf:S"},
      {{"--channels", "3", "--publish-mode", "some"}, "--publish-mode must be all or each"},
      {{"--publish-mode", "each"}, "--channel-spread and --publish-mode need --channels"},
      {{"--channels", "3", "--agents", "2"}, "--channels does not work with --agents yet"},
      {{"--open-rate", "100"}, "--open-rate needs --load native without --agents"},
      {{"--reconnect-at", "1"}, "--reconnect-at needs --load native without --agents"},
      {{"--churn", "10"}, "--churn needs --load native without --agents"},
      {{"--transport", "longpoll"}, "--transport longpoll needs --load native without --agents"},
      {{"--load", "native", "--transport", "polls"}, "--transport must be stream or longpoll"},
      {{"--load", "native", "--streams", "10", "--churn", "11"},
       "--churn 11 cannot be met: it would close each of the 10 streams more than once a second"},
      {{"--load", "native", "--events", "3", "--rate", "2", "--reconnect-at", "1"},
       "--reconnect-at 1 is not before the last publication"},
      {{"--intermediary", "localhost:7300", "--publish", "http://localhost:7302/publish/", "--open-rate", "0"},
       "--open-rate must be streams per second from 0.1"},
      {{"--intermediary", "localhost:7300,localhost:7301", "--publish",
        "http://localhost:7302/publish/,http://localhost:7303/publish/,http://localhost:7304/publish/"},
       "--publish gives 3 URLs for 2 intermediaries: give one, or one for each"},
      {{"--intermediary", "localhost:7300,embedded", "--publish", "http://localhost:7302/publish/"},
       "--intermediary must be \"embedded\" or HOST:PORT"},
      {{"--intermediary-pids", "1"},
       "--intermediary-pids and --intermediary-cgroup are for an intermediary of your own"},
      {{"--intermediary", "localhost:7300", "--publish", "http://localhost:7302/publish/", "--intermediary-pids",
        "2147483000"},
       "--intermediary-pids: no process 2147483000"},
      {{"--intermediary", "localhost:7300", "--publish", "http://localhost:7302/publish/", "--intermediary-cgroup",
        "/nonexistent"},
       "--intermediary-cgroup: cannot read cpu.stat and memory.current in /nonexistent"},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.args[1]);
    std::vector<std::string> argv{RIG_BIN};
    argv.insert(argv.end(), bad.args.begin(), bad.args.end());
    Process rig(argv, "rig-verdict-bad");
    EXPECT_EQ(rig.wait(10s), 2);
    EXPECT_NE(rig.err().find(bad.says), std::string::npos) << rig.err();
    EXPECT_TRUE(rig.out().empty()) << rig.out();
  }
  EXPECT_EQ(testsupport::readFile(file), "not a folder\n");
  fs::remove(file);
}

TEST(RigVerdict, PayloadsOfEverySizeArriveWholeAndThroughTheProxysCut) {
  // 2: the number and its blank; 4,090 and 9,994: data lines of 4,096 and
  // 10,000 bytes, which the proxy relays in pieces.
  for (const char* size : {"2", "4090", "9994"}) {
    SCOPED_TRACE(size);
    std::string dir = freshDir(std::string("size-") + size);
    Process rig({RIG_BIN, "--streams", "20", "--events", "3", "--rate", "20", "--size", size, "--report", dir},
                "rig-verdict-size");
    ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
    json::value report = readReport(dir);
    EXPECT_EQ(number(report, "/deliveries/received"), 60);
    EXPECT_EQ(number(report, "/proxy/lines_received"), number(report, "/proxy/lines_expected"));
    EXPECT_EQ(report.at_pointer("/intermediary_cost/watched").as_string(), "gripd");
    EXPECT_EQ(number(report, "/intermediary_cost/publishing_deliveries"), 60);
    for (const auto& p : report.at("processes").as_array()) {
      if (p.at("role").as_string() != "gripd") continue;
      EXPECT_GT(p.at("base_resident_kib").to_number<std::int64_t>(), 0);
      EXPECT_LE(p.at("base_resident_kib").to_number<std::int64_t>(),
                p.at("peak_resident_kib").to_number<std::int64_t>());
    }
  }
}

}  // namespace
