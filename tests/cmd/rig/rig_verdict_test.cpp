// The rig's verdict end to end: against an intermediary that misbehaves on
// purpose, against one that never answers, with arguments that cannot work,
// and with payloads the proxy cuts. The rig binds the fixed ports, so CTest
// runs these under the port lock.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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
using testsupport::waitUntil;

// Checks the rig's judgement rather than its speed: a scripted intermediary inside the test
// process commits known faults, and the counts and reasons in the report must match them exactly.
// against() builds the command line that points a rig at it, and the script decides by stream
// number and event what is written. The intermediary keeps its own counts, so a test can compare
// both sides. It is declared before the rig, so it outlives the process talking to it. The last
// two tests do without it, one for refused arguments and one for real deliveries through the
// proxy.
std::string freshDir(const std::string& name) { return testsupport::freshDir("rig-verdict", name); }

// Returned as a value, not an object, because at_pointer in number() works on a value.
json::value readReport(const std::string& dir) { return json::parse(testsupport::readFile(dir + "/report.json")); }

// Takes a JSON pointer such as "/deliveries/lost". A path that is not there throws, so a renamed
// field fails the test and cannot pass as 0.
std::int64_t number(const json::value& report, const char* pointer) {
  return report.at_pointer(pointer).to_number<std::int64_t>();
}

// Kept in the report's order, so comparing the list checks the order as well.
std::vector<std::string> reasons(const json::value& report) {
  std::vector<std::string> out;
  for (const auto& r : report.at("reasons").as_array()) out.emplace_back(r.as_string());
  return out;
}

// The rig's children running `program`, in the order they started.
std::vector<pid_t> childrenOf(pid_t rig, const std::string& program) {
  std::vector<std::pair<long long, pid_t>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testsupport::readFile(entry.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // From the state on: ppid is the 2nd field, the start time the 20th.
    if (f.size() < 20 || std::stol(f[1]) != rig) continue;
    std::string cmdline = testsupport::readFile(entry.path() / "cmdline");
    if (fs::path(cmdline.c_str()).filename() != program) continue;
    found.emplace_back(std::stoll(f[19]), static_cast<pid_t>(std::stol(name)));
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> pids;
  for (auto [start, pid] : found) pids.push_back(pid);
  return pids;
}

// Each error kind's count in the series over time adds up to its count in
// the figures.
void expectSeriesErrorsAgree(const json::value& report) {
  for (const auto& e : report.at("errors").as_array()) {
    std::int64_t sum = 0;
    bool found = false;
    for (const auto& s : report.at_pointer("/series/errors").as_array()) {
      if (s.at("kind") != e.at("kind")) continue;
      found = true;
      for (const auto& n : s.at("per_tick").as_array()) sum += n.to_number<std::int64_t>();
    }
    EXPECT_TRUE(found) << e;
    EXPECT_EQ(sum, e.at("count").to_number<std::int64_t>()) << e;
  }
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

// The probes hold the channels of the streams they go with, so that they
// receive what those streams do, with the proxy's "test" or without it.
TEST(RigVerdict, EmbeddedGripdHoldsEachStreamOnTheChannelTheRigsOriginNames) {
  for (std::string proxy : {"on", "off"}) {
    SCOPED_TRACE("--proxy " + proxy);
    std::string dir = freshDir("channels-embedded-" + proxy);
    Process rig({RIG_BIN, "--streams", "40", "--events", "8", "--rate", "40", "--channels", "4", "--channel-spread",
                 "zipf:1", "--proxy", proxy, "--report", dir},
                "rig-verdict-channels-embedded");
    ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
    json::value report = readReport(dir);
    EXPECT_EQ(number(report, "/deliveries/received"), 320);
    EXPECT_EQ(number(report, "/probes/opened"), 100);
    EXPECT_EQ(number(report, "/probes/received"), 800);
    EXPECT_TRUE(proxy == "off" || number(report, "/proxy/lines_received") == number(report, "/proxy/lines_expected"));
    EXPECT_NE(rig.out().find("over 4 channels (zipf:1), each event to every one"), std::string::npos) << rig.out();
    // No `server`: the rig's origin stands in.
    for (const auto& p : report.at("processes").as_array()) EXPECT_NE(p.at("role").as_string(), "server");
  }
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
  // The scripted intermediary runs in this test's own process, and spends
  // 200 us of CPU on each choice of what to send (two per delivery): a cost
  // the clock ticks the rig reads cannot miss, however fast the machine.
  fixture::ScriptedIntermediary intermediary([](int, std::int64_t) {
    timespec start{};
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    do clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    while ((now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec) < 200'000);
    return Deed::Send;
  });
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
  EXPECT_GT(report.at_pointer("/intermediary_cost/cpu_us_per_delivery").to_number<double>(), 200);
  EXPECT_GT(number(report, "/intermediary_cost/peak_resident_kib"), 0);
  bool series = false;
  for (const auto& p : report.at_pointer("/series/processes").as_array()) {
    series = series || p.at("role").as_string() == "intermediary";
  }
  EXPECT_TRUE(series);
  EXPECT_NE(rig.out().find("cost        pids " + pid + ": "), std::string::npos) << rig.out();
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
      // The page's openings give each refusal's reason, how many and when.
      EXPECT_EQ(report.at_pointer("/series/streams_failed").as_array().back(), intermediary.refused());
      std::string html = testsupport::readFile(dir + "/report.html");
      EXPECT_NE(html.find("<tr><td>" + std::to_string(intermediary.refused()) +
                          "</td><td><code>non 200 status code, code=500: Accept service unavailable.</code>"),
                std::string::npos)
          << html;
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
  // A stream reopening as the run ends reaches the intermediary but never
  // opens for the rig.
  EXPECT_GE(intermediary.streams(), 20 + changes);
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
  // An answer mostly comes whole, its body in its header's segment: it is
  // still timed by the kernel's stamp of that segment.
  std::int64_t stamped = number(report, "/engine/kernel_stamped");
  EXPECT_GT(2 * stamped, 500 - between);
  EXPECT_NE(rig.out().find(std::to_string(stamped) + " of " + std::to_string(500 - between) +
                           " deliveries timed by the kernel's receive stamp"),
            std::string::npos)
      << rig.out();
}

TEST(RigVerdict, AnEventAPollingClientMissedIsBetweenPollsNotLost) {
  // Event 3 answers no poll: each client's poll is answered by event 4
  // instead. A client whose next poll went out after an event was published
  // (a slow machine) was between polls for that one too.
  fixture::ScriptedIntermediary intermediary([](int, std::int64_t seq) { return seq == 3 ? Deed::Drop : Deed::Send; });
  std::string dir = freshDir("between-polls");
  Process rig(
      against(intermediary, dir, {"--streams", "8", "--events", "5", "--rate", "20", "--transport", "longpoll"}),
      "rig-verdict-between-polls");
  ASSERT_EQ(rig.wait(120s), 0) << rig.out() << rig.err();
  json::value report = readReport(dir);
  std::int64_t between = number(report, "/between_polls");
  EXPECT_GE(between, 8);
  EXPECT_EQ(number(report, "/deliveries/expected"), 40 - between);
  EXPECT_EQ(number(report, "/deliveries/received"), 40 - between);
  EXPECT_EQ(number(report, "/deliveries/skipped"), 0);
  EXPECT_EQ(number(report, "/deliveries/lost"), 0);
  EXPECT_NE(rig.out().find(std::to_string(between) + " events published while a client was between polls"),
            std::string::npos)
      << rig.out();
}

// A line forged inside one stream's event block delivers nothing to the
// stream it names: the engine reads no text, and a client's log entry is
// read whole, however many lines its block spans.
TEST_P(RigVerdictLoads, ALineForgedInsideAnEventBlockDeliversNothing) {
  fixture::ScriptedIntermediary intermediary([](int stream, std::int64_t seq) {
    if (seq != 2) return Deed::Send;
    return stream == 0 ? Deed::Drop : stream == 1 ? Deed::Forge : Deed::Send;
  });
  std::string dir = freshDir(std::string("forged-") + GetParam());
  Process rig(against(intermediary, dir,
                      {"--streams", "3", "--events", "3", "--rate", "20", "--load", GetParam(), "--probes", "0"}),
              "rig-verdict-forged");
  ASSERT_EQ(rig.wait(120s), 1) << rig.out() << rig.err();
  json::value report = readReport(dir);
  EXPECT_EQ(report.at("result").as_string(), "failed");
  EXPECT_EQ(number(report, "/deliveries/received"), 7);
  EXPECT_EQ(number(report, "/deliveries/corrupted"), 1);
  EXPECT_EQ(number(report, "/deliveries/skipped"), 1);
  EXPECT_EQ(number(report, "/deliveries/over_delivered"), 0);
}

TEST(RigVerdict, ASilentStreamTargetIsNamedAndNothingIsPublished) {
  // With silent set, requests are read but get no response head, and the script is never asked.
  fixture::ScriptedIntermediary intermediary([](int, std::int64_t) { return Deed::Send; }, true);
  std::string dir = freshDir("silent");
  // Taken before the rig starts, so its start-up counts towards the 40 s too.
  auto started = std::chrono::steady_clock::now();
  Process rig(against(intermediary, dir, {"--streams", "20"}), "rig-verdict-silent");
  ASSERT_EQ(rig.wait(120s), 1) << rig.out() << rig.err();
  // 15 s of silence, then the clients' orderly stop.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
  EXPECT_NE(rig.out().find(intermediary.address() + " accepted connections but sent no response within 15 s"),
            std::string::npos)
      << rig.out();
  EXPECT_NE(rig.out().find("deliveries  none: no stream opened"), std::string::npos) << rig.out();
  // All 20 requests did arrive, so the silence is the intermediary's and not a failure to connect.
  EXPECT_EQ(intermediary.streams(), 20);
  // The intermediary counts a publication before it looks at its streams, so even a silent one
  // would show it here.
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

// A process that dies mid-run is named at once, its streams end then, and
// what they miss is lost, not awaited; the other streams go on.
TEST(RigVerdict, ADeadProcessIsNamedAndItsStreamsEndWithIt) {
  // A client against one intermediary: its streams miss what the others
  // still get. A gripd of several: its endpoint is published to no more.
  struct Case {
    const char* program;
    const char* name;
    int signal;
    const char* how;
    bool lost;
  };
  // SIGKILL for gripd: one that shuts down in order closes its streams before it ends.
  for (const Case& c : {Case{"client", "client-2", SIGTERM, "killed by SIGTERM", true},
                        Case{"gripd", "gripd-2", SIGKILL, "killed by SIGKILL", false}}) {
    SCOPED_TRACE(c.name);
    fixture::ScriptedIntermediary intermediary([](int, std::int64_t) { return Deed::Send; });
    std::string dir = freshDir(std::string("died-") + c.name);
    std::vector<std::string> more{
        "--streams", "200", "--streams-per-process", "100", "--events", "40", "--rate", "4", "--load", "client",
        "--probes",  "0"};
    std::vector<std::string> argv = against(intermediary, dir, more);
    if (!c.lost) {
      argv = {RIG_BIN, "--proxy", "off", "--report", dir};
      argv.insert(argv.end(), more.begin(), more.end());
    }
    Process rig(argv, "rig-verdict-died");
    ASSERT_TRUE(waitUntil(
        [&] { return testsupport::readFile(dir + "/client-2.log").find("id: 2\n") != std::string::npos; }, 60s));
    std::vector<pid_t> pids = childrenOf(rig.pid(), c.program);
    ASSERT_EQ(pids.size(), 2u);
    ASSERT_EQ(kill(pids[1], c.signal), 0);
    EXPECT_TRUE(rig.waitForOut(std::string(c.name) + " (pid " + std::to_string(pids[1]) + ") died")) << rig.out();
    ASSERT_EQ(rig.wait(120s), 1) << rig.out() << rig.err();

    json::value report = readReport(dir);
    const json::array& deaths = report.at("deaths").as_array();
    ASSERT_EQ(deaths.size(), 1u) << report;
    EXPECT_EQ(deaths[0].at("name").as_string(), c.name);
    EXPECT_EQ(deaths[0].at("how").as_string(), c.how);
    // The streams open at the death, as the clients' lines had said by then: a
    // stream between an event line and its next wait line is not yet counted
    // again, so a slow build may see fewer. The exact count is the next one.
    EXPECT_GT(number(deaths[0], "/streams"), 0);
    EXPECT_LE(number(deaths[0], "/streams"), 100);
    // Exactly the dead process's streams ended early, and all they missed is lost.
    EXPECT_EQ(number(report, "/streams/ended_early"), 100);
    EXPECT_EQ(number(report, "/deliveries/not_arrived"), 0);
    EXPECT_EQ(number(report, "/deliveries/lost_process_died") > 0, c.lost);
    EXPECT_EQ(number(report, "/deliveries/lost"), number(report, "/deliveries/lost_process_died"));
    EXPECT_EQ(number(report, "/deliveries/received") + number(report, "/deliveries/lost"),
              number(report, "/deliveries/expected"));
    // The other streams had every event; the drain waited for nobody.
    EXPECT_EQ(number(report, "/events/published"), 40);
    EXPECT_TRUE(report.at("drain_limit").is_null()) << report.at("drain_limit");
    EXPECT_EQ(report.at_pointer("/series/streams_open").as_array().back().to_number<std::int64_t>(), 100);
    expectSeriesErrorsAgree(report);
    EXPECT_NE(rig.out().find(std::string("died        ") + c.name + " died "), std::string::npos) << rig.out();
    if (c.lost) {
      EXPECT_NE(rig.out().find(" lost (process died)"), std::string::npos) << rig.out();
    }
  }
}

// With its only client dead there is nobody to publish to: the run ends.
TEST(RigVerdict, NothingIsPublishedOnceNoStreamIsOpen) {
  std::string dir = freshDir("all-died");
  Process rig({RIG_BIN, "--streams", "20", "--events", "400", "--rate", "4", "--proxy", "off", "--report", dir},
              "rig-verdict-all-died");
  ASSERT_TRUE(waitUntil(
      [&] { return testsupport::readFile(dir + "/client-1.log").find("got event") != std::string::npos; }, 60s));
  std::vector<pid_t> pids = childrenOf(rig.pid(), "client");
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(kill(pids[0], SIGKILL), 0);
  ASSERT_EQ(rig.wait(120s), 1) << rig.out() << rig.err();
  json::value report = readReport(dir);
  EXPECT_LT(number(report, "/events/published"), 400);
  EXPECT_TRUE(report.at("drain_limit").is_null()) << report.at("drain_limit");
  EXPECT_EQ(number(report, "/deliveries/not_arrived"), 0);
  EXPECT_EQ(number(report, "/streams/ended_early"), 20);
}

// A publication the endpoint refuses is not one: no stream owes it.
TEST(RigVerdict, ARefusedPublicationIsNotPublished) {
  fixture::ScriptedIntermediary intermediary([](int, std::int64_t) { return Deed::Send; }, false, false, 3);
  std::string dir = freshDir("refused");
  Process rig(against(intermediary, dir, {"--streams", "5", "--events", "4", "--rate", "20"}), "rig-verdict-refused");
  ASSERT_EQ(rig.wait(120s), 1) << rig.out() << rig.err();
  json::value report = readReport(dir);
  EXPECT_EQ(number(report, "/events/published"), 2);
  EXPECT_EQ(number(report, "/deliveries/expected"), 10);
  EXPECT_EQ(number(report, "/deliveries/received"), 10);
  EXPECT_EQ(number(report, "/deliveries/not_arrived"), 0);
  EXPECT_EQ(number(report, "/deliveries/lost"), 0);
  std::vector<std::string> why = reasons(report);
  ASSERT_FALSE(why.empty());
  EXPECT_NE(why[0].find("refused: 503 Service Unavailable: refused"), std::string::npos) << why[0];
  EXPECT_NE(std::find(why.begin(), why.end(), "2 of 4 events published"), why.end()) << rig.out();
}

// Thresholds end to end: each ticked or crossed in the summary, a cross
// fails the run, and --junit has them all.
TEST(RigVerdict, ThresholdsAreTickedOrCrossedAndWrittenForCI) {
  fixture::ScriptedIntermediary intermediary([](int, std::int64_t) { return Deed::Send; });
  std::string dir = freshDir("thresholds");
  Process rig(against(intermediary, dir,
                      {"--streams", "5", "--events", "2", "--rate", "20", "--threshold", "p99<60s",
                       "--threshold=lost==0", "--threshold", "p50<1us", "--junit", dir + "/junit.xml"}),
              "rig-verdict-thresholds");
  ASSERT_EQ(rig.wait(120s), 1) << rig.out() << rig.err();
  EXPECT_NE(rig.out().find("thresholds  \u2713 p99<60s  (latency p99 "), std::string::npos) << rig.out();
  EXPECT_NE(rig.out().find("            \u2713 lost==0  (deliveries lost 0)"), std::string::npos) << rig.out();
  EXPECT_NE(rig.out().find("            \u2717 p50<1us  (latency p50 "), std::string::npos) << rig.out();
  EXPECT_NE(rig.out().find("result      FAILED: threshold p50<1us not held: latency p50 "), std::string::npos)
      << rig.out();
  json::value report = readReport(dir);
  ASSERT_EQ(report.at("thresholds").as_array().size(), 3u);
  EXPECT_FALSE(report.at("thresholds").as_array()[2].at("held").as_bool());
  std::string xml = testsupport::readFile(dir + "/junit.xml");
  EXPECT_NE(xml.find("tests=\"4\" failures=\"2\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<testcase classname=\"rig.threshold\" name=\"lost==0\"><system-out>"), std::string::npos) << xml;
  EXPECT_NE(testsupport::readFile(dir + "/report.html").find("<code>p50&lt;1us</code>"), std::string::npos);
}

// A full disk: the summary still reaches the terminal, and the exit status
// says the report folder does not hold the run.
TEST(RigVerdict, AReportThatCannotBeWrittenIsNoReport) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the test mounts a small file system of its own";
  fixture::ScriptedIntermediary intermediary([](int, std::int64_t) { return Deed::Send; });
  std::string dir = freshDir("full");
  fs::create_directories(dir);
  // In a mount namespace of its own: a 64 KiB tmpfs, filled before the rig starts.
  std::string script =
      "mount -t tmpfs -o size=64k tmpfs \"$1\" && mkdir \"$1/report\" && "
      "{ head -c 1000000 /dev/zero > \"$1/filler\" 2>/dev/null; shift; exec \"$@\"; }";
  std::vector<std::string> argv{"/usr/bin/unshare", "-m", "sh", "-c", script, "sh", dir};
  for (const std::string& arg :
       against(intermediary, dir + "/report", {"--streams", "5", "--events", "2", "--rate", "20"})) {
    argv.push_back(arg);
  }
  Process rig(argv, "rig-verdict-full");
  ASSERT_EQ(rig.wait(120s), 3) << rig.out() << rig.err();
  EXPECT_NE(rig.out().find("deliveries  10 of 10"), std::string::npos) << rig.out();
  EXPECT_NE(rig.out().find("result      OK"), std::string::npos) << rig.out();
  EXPECT_NE(rig.err().find("rig: report not written: "), std::string::npos) << rig.err();
  EXPECT_NE(rig.err().find("No space left on device"), std::string::npos) << rig.err();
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
      {{"--open-rate", "100"}, "--open-rate needs --load native"},
      {{"--reconnect-at", "1"}, "--reconnect-at needs --load native"},
      {{"--churn", "10"}, "--churn needs --load native"},
      {{"--transport", "longpoll"}, "--transport longpoll needs --load native"},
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
  // Numbers of the right kind out of range: one line, which says the range.
  const Bad outOfRange[] = {
      {{"--duration", "1e19"},
       "rig: --duration 1e19 is out of range: above 0, and at --rate 2 at most 1000000 events\n"},
      {{"--duration", "0"}, "rig: --duration 0 is out of range: above 0, and at --rate 2 at most 1000000 events\n"},
      {{"--rate", "1e-300"}, "rig: --rate 1e-300 is out of range: from 0.001 to 100000 events per second\n"},
      {{"--rate", "1e300"}, "rig: --rate 1e300 is out of range: from 0.001 to 100000 events per second\n"},
      {{"--events", "2000000"}, "rig: --events is out of range: from 1 to 1000000\n"},
      {{"--threshold", "p99<5KiB"}, "rig: --threshold p99<5KiB: \"KiB\" is not a unit of latency p99\n"},
  };
  for (const Bad& bad : outOfRange) {
    SCOPED_TRACE(bad.args[1]);
    std::vector<std::string> argv{RIG_BIN};
    argv.insert(argv.end(), bad.args.begin(), bad.args.end());
    Process rig(argv, "rig-verdict-range");
    EXPECT_EQ(rig.wait(10s), 2);
    EXPECT_EQ(rig.err(), bad.says);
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
