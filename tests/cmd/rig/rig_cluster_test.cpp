// The rig over several hosts: each host a network namespace the test makes,
// joined to the coordinator's by a veth pair with addresses in 198.18.0.0/15,
// each agent's steady clock set apart by a time namespace. Needs root; the
// namespaces are removed however the test ends (and ones a killed test left
// behind, by the next run).

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::waitUntil;

// Runs the rig's coordinator in one network namespace and three agents in namespaces of their own,
// then judges the run by exit statuses, captured output and report.json. The fixture builds
// namespaces and links before each of its tests; startRig and startAgent launch processes into
// them and return at once, so a test waits for the rig before it reads the report. Names are built
// from this prefix and the test's pid, which is how a later run recognises leftovers. The last
// test needs no fixture and checks refused arguments alone.
constexpr const char* prefix = "rigc";

// Every rig and agent the tests start signs with this run token, unless a
// test gives one of its own.
constexpr const char* runToken = "run-token-of-the-cluster-tests-0123456789";
[[maybe_unused]] const int tokenInEnvironment = setenv("RIG_TOKEN", runToken, 1);

// True only when the command exits with 0. The redirection is added to the text, so it covers a
// single command, which is what the callers pass.
bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Namespaces of earlier runs whose test process is gone.
void removeLeftovers() {
  // Iterating over a missing directory would throw, and this one need not exist before the first
  // namespace is made.
  if (!fs::is_directory("/run/netns")) return;
  // Group 1 is the pid: "rigc4242a1" gives 4242. The whole name must match, so namespaces with
  // other names are left alone.
  std::regex ours(std::string(prefix) + "([0-9]+)[a-z][0-9]*");
  for (const auto& entry : fs::directory_iterator("/run/netns")) {
    std::smatch m;
    std::string name = entry.path().filename().string();
    if (!std::regex_match(name, m, ours)) continue;
    // Signal 0 sends nothing and only asks whether the pid exists. Namespaces of a test still
    // running are kept this way.
    if (kill(static_cast<pid_t>(std::stol(m[1])), 0) != 0) sh("ip netns del " + name);
  }
}

class Hosts : public ::testing::Test {
 protected:
  // Also the third octets in use and the divisor behind the tests' numbers: 300 streams are 100
  // for each agent.
  static constexpr int agents = 3;

  // A skip or a failed assertion leaves early, and the test body is not run. TearDown still is, so
  // it must cope with a half-built set of hosts.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network and time namespaces";
    if (!sh("ip -V") || !sh("nsenter -V") || !sh("unshare -V")) GTEST_SKIP() << "needs ip, nsenter and unshare";
    removeLeftovers();
    tag_ = std::string(prefix) + std::to_string(getpid());
    // The tag is the same for every test of this process, so the test's name keeps their folders
    // apart.
    dir_ = "/tmp/" + tag_ + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(makeNamespace(coordinatorHost()));
    ASSERT_TRUE(sh("ip -n " + coordinatorHost() + " link set lo up"));
    for (int i = 0; i < agents; ++i) {
      // With pid 4242 and i = 1: host rigc4242a1, link ends rigc4242v1 and rigc4242w1. Linux
      // allows 15 characters in an interface name, so the prefix has to stay short.
      std::string host = agentHost(i), here = tag_ + "v" + std::to_string(i), there = tag_ + "w" + std::to_string(i);
      std::string net = "198.18." + std::to_string(i) + ".";
      ASSERT_TRUE(makeNamespace(host));
      ASSERT_TRUE(sh("ip link add " + here + " type veth peer name " + there));
      // Both ends start out in the test's own namespace. Moving an interface takes it down and
      // drops its addresses, so addresses and "up" come after the move.
      ASSERT_TRUE(sh("ip link set " + here + " netns " + coordinatorHost()));
      ASSERT_TRUE(sh("ip link set " + there + " netns " + host));
      ASSERT_TRUE(sh("ip -n " + coordinatorHost() + " addr add " + net + "1/24 dev " + here));
      ASSERT_TRUE(sh("ip -n " + coordinatorHost() + " link set " + here + " up"));
      ASSERT_TRUE(sh("ip -n " + host + " addr add " + net + "2/24 dev " + there));
      ASSERT_TRUE(sh("ip -n " + host + " link set " + there + " up"));
      ASSERT_TRUE(sh("ip -n " + host + " link set lo up"));
    }
  }

  // A namespace lives on while a process is inside it, even once its name is deleted, so the
  // Process objects go before the namespaces.
  void TearDown() override {
    for (auto& a : agents_) a.reset();
    rig_.reset();
    // Deleting a namespace deletes its end of each veth pair, and so the pair.
    for (const std::string& name : namespaces_) sh("ip netns del " + name);
    fs::remove_all(dir_);
  }

  bool makeNamespace(const std::string& name) {
    if (!sh("ip netns add " + name)) return false;
    // Recorded only once it exists, so TearDown deletes exactly what was made, also when SetUp
    // stops halfway.
    namespaces_.push_back(name);
    return true;
  }
  // The letter and optional number after the pid must fit the pattern in removeLeftovers.
  std::string coordinatorHost() const { return tag_ + "c"; }
  std::string agentHost(int i) const { return tag_ + "a" + std::to_string(i); }
  std::string reportDir() const { return dir_ + "/report"; }

  // Only the network namespace is switched; the file system stays the test's, so report and output
  // can be read under dir_.
  void startRig(const std::vector<std::string>& options) {
    std::vector<std::string> argv{"/usr/bin/nsenter",
                                  "--net=/run/netns/" + coordinatorHost(),
                                  RIG_BIN,
                                  "--agents",
                                  std::to_string(agents),
                                  "--report",
                                  reportDir(),
                                  "--agent-wait",
                                  "60"};
    argv.insert(argv.end(), options.begin(), options.end());
    rig_ = std::make_unique<Process>(argv, dir_ + "/rig.out", dir_ + "/rig.err");
  }

  // Agent i, its steady clock `seconds` ahead of the coordinator's; with 0,
  // without a time namespace, so that its pid is the agent's own.
  void startAgent(int i, int seconds, const std::vector<std::string>& extra = {}, bool logs = true) {
    std::vector<std::string> argv{"/usr/bin/nsenter", "--net=/run/netns/" + agentHost(i)};
    if (seconds != 0) {
      argv.insert(argv.end(),
                  {"/usr/bin/unshare", "--fork", "--kill-child", "--time", "--monotonic=" + std::to_string(seconds)});
    }
    argv.insert(argv.end(), {RIG_BIN, "agent", "--coordinator", "http://198.18." + std::to_string(i) + ".1:7200",
                             "--name", "agent-" + std::to_string(i)});
    if (logs) argv.insert(argv.end(), {"--logs", dir_ + "/agent-" + std::to_string(i)});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string log = dir_ + "/agent-" + std::to_string(i);
    agents_.push_back(std::make_unique<Process>(argv, log + ".out", log + ".err"));
  }

  // Kills agent `i` once publishing has begun, when every agent's streams are
  // open; false when it never began.
  bool killAgentWhilePublishing(int i) {
    if (!waitUntil([&] { return std::regex_search(rig_->out(), std::regex("events [1-9][0-9]*/[0-9]+")); }, 120s))
      return false;
    agents_[static_cast<std::size_t>(i)]->signal(SIGKILL);
    return true;
  }

  json::object report() const { return json::parse(testsupport::readFile(reportDir() + "/report.json")).as_object(); }

  // The result points into the caller's report, which must outlive it. For an unknown name the
  // failure is recorded and an empty object returned, on which the caller's at() throws.
  const json::object& agentEntry(const json::object& report, const std::string& name) const {
    for (const auto& a : report.at("agents").as_array()) {
      if (a.at("name").as_string() == name) return a.as_object();
    }
    static const json::object none;
    ADD_FAILURE() << "no agent " << name << " in the report";
    return none;
  }

  std::string tag_, dir_;
  std::vector<std::string> namespaces_;
  std::unique_ptr<Process> rig_;
  std::vector<std::unique_ptr<Process>> agents_;
};

// The HTTP status of a curl run in `host`'s namespace.
std::string statusFrom(const std::string& host, const std::string& curlArguments) {
  std::string command = "nsenter --net=/run/netns/" + host + " curl -s -o /dev/null -w '%{http_code}' " + curlArguments;
  std::string status;
  if (FILE* out = popen(command.c_str(), "r")) {
    char text[16] = {};
    if (std::fgets(text, sizeof text, out)) status = text;
    pclose(out);
  }
  return status;
}

TEST_F(Hosts, AgentsWithOffsetClocksDeliverEverything) {
  startRig({"--streams", "300", "--events", "4", "--rate", "10", "--size", "64"});
  const int offsets[agents] = {-2, 0, 4};
  for (int i = 0; i < agents; ++i) startAgent(i, offsets[i]);
  ASSERT_EQ(rig_->wait(180s), 0) << rig_->out() << rig_->err();
  for (int i = 0; i < agents; ++i) EXPECT_EQ(agents_[i]->wait(60s), 0) << agents_[i]->out() << agents_[i]->err();

  json::object r = report();
  EXPECT_EQ(r.at("result").as_string(), "ok");
  EXPECT_EQ(r.at("deliveries").at("received").to_number<int>(), 1200);
  EXPECT_EQ(r.at("deliveries").at("lost").to_number<int>(), 0);
  EXPECT_EQ(r.at("latency_ms").at("count").to_number<int>(), 1200);
  // No delivery came before its publication on the corrected clocks.
  EXPECT_EQ(r.at("latency_ms").at("before_stamp").to_number<int>(), 0);
  ASSERT_EQ(r.at("agents").as_array().size(), static_cast<std::size_t>(agents));
  for (int i = 0; i < agents; ++i) {
    const json::object& a = agentEntry(r, "agent-" + std::to_string(i));
    EXPECT_EQ(a.at("address").as_string(), "198.18." + std::to_string(i) + ".2");
    EXPECT_EQ(a.at("streams").to_number<int>(), 100);
    EXPECT_EQ(a.at("streams_opened").to_number<int>(), 100);
    EXPECT_EQ(a.at("deliveries").at("received").to_number<int>(), 400);
    EXPECT_EQ(a.at("deliveries").at("expected").to_number<int>(), 400);
    // The agent's clock runs `offsets[i]` s ahead: the coordinator's less the agent's is its negative.
    double offset = a.at("clock").at("offset_ms").to_number<double>();
    double bound = a.at("clock").at("error_ms").to_number<double>();
    EXPECT_LE(std::abs(offset + offsets[i] * 1000.0), bound + 0.001) << a;
    EXPECT_LT(bound, 50) << a;
    // Corrected latencies are as small as on one host, not seconds off.
    EXPECT_LT(a.at("latency_ms").at("max").to_number<double>(), 1000) << a;
    EXPECT_GE(a.at("latency_ms").at("p50").to_number<double>(), 0) << a;
    // Each agent's host counts its own TCP troubles.
    EXPECT_TRUE(a.at("kernel_tcp").at("after").as_object().contains("TcpExt.TCPTimeouts")) << a;
  }
  EXPECT_NE(rig_->out().find("agents "), std::string::npos) << rig_->out();
}

TEST_F(Hosts, AKilledAgentFailsTheRunNamingItAndTheReportIsWritten) {
  startRig({"--streams", "300", "--events", "30", "--rate", "2"});
  for (int i = 0; i < agents; ++i) startAgent(i, 0);
  ASSERT_TRUE(killAgentWhilePublishing(1)) << rig_->out();
  EXPECT_EQ(rig_->wait(180s), 1) << rig_->out() << rig_->err();
  EXPECT_NE(rig_->out().find("agent agent-1 stopped reporting"), std::string::npos) << rig_->out();
  for (int i : {0, 2}) EXPECT_EQ(agents_[i]->wait(60s), 0) << agents_[i]->out() << agents_[i]->err();

  json::object r = report();
  EXPECT_EQ(r.at("result").as_string(), "failed");
  const json::object& killed = agentEntry(r, "agent-1");
  EXPECT_TRUE(killed.at("stopped_reporting").as_bool());
  // Named with the streams it held, whichever index it joined as.
  int first = killed.at("first_stream").to_number<int>();
  EXPECT_NE(rig_->out().find("streams " + std::to_string(first) + "-" + std::to_string(first + 99)), std::string::npos)
      << rig_->out();
  for (const char* name : {"agent-0", "agent-2"}) {
    const json::object& a = agentEntry(r, name);
    EXPECT_GT(a.at("deliveries").at("received").to_number<int>(), 0) << a;
    EXPECT_EQ(a.at("deliveries").at("lost").to_number<int>(), 0) << a;
  }
}

// With an intermediary of the user's own, every agent dials the address given.
TEST_F(Hosts, AgentsDialTheIntermediaryGiven) {
  for (int i = 0; i < agents; ++i) {
    ASSERT_TRUE(sh("ip -n " + agentHost(i) + " route add default via 198.18." + std::to_string(i) + ".1"));
  }
  Process gripd({"/usr/bin/nsenter", "--net=/run/netns/" + coordinatorHost(), GRIPD_BIN, "-port", "7300", "-streamport",
                 "7301", "-publishport", "7302"},
                dir_ + "/gripd.out", dir_ + "/gripd.err");
  ASSERT_TRUE(gripd.waitForErr("publishers on")) << gripd.err();
  startRig({"--intermediary", "198.18.0.1:7300", "--publish", "http://localhost:7302/publish/", "--proxy", "off",
            "--streams", "90", "--events", "3", "--rate", "10"});
  for (int i = 0; i < agents; ++i) startAgent(i, i == 1 ? 3 : 0);
  ASSERT_EQ(rig_->wait(180s), 0) << rig_->out() << rig_->err();
  for (int i = 0; i < agents; ++i) EXPECT_EQ(agents_[i]->wait(60s), 0) << agents_[i]->out();
  json::object r = report();
  EXPECT_EQ(r.at("deliveries").at("received").to_number<int>(), 270);
  // Against HOST:PORT the agents' own engines hold the streams, timed on the coordinator's clock.
  EXPECT_EQ(r.at("load").as_string(), "native");
  EXPECT_EQ(r.at("latency_ms").at("count").to_number<int>(), 270);
  for (int i = 0; i < agents; ++i) {
    EXPECT_NE(agents_[i]->out().find("against 198.18.0.1:7300"), std::string::npos) << agents_[i]->out();
    EXPECT_LT(agentEntry(r, "agent-" + std::to_string(i)).at("latency_ms").at("max").to_number<double>(), 1000);
  }
}

// With --on-agent-loss continue a lost agent does not end the run: every
// event is published to the others, and the lost one's streams count as lost.
TEST_F(Hosts, WithContinueTheRunOutlivesALostAgent) {
  startRig({"--streams", "300", "--events", "30", "--rate", "2", "--on-agent-loss", "continue"});
  for (int i = 0; i < agents; ++i) startAgent(i, 0);
  ASSERT_TRUE(killAgentWhilePublishing(1)) << rig_->out();
  EXPECT_EQ(rig_->wait(180s), 1) << rig_->out() << rig_->err();
  EXPECT_NE(rig_->out().find("agent agent-1 fell silent; the run goes on"), std::string::npos) << rig_->out();
  for (int i : {0, 2}) EXPECT_EQ(agents_[i]->wait(60s), 0) << agents_[i]->out() << agents_[i]->err();

  json::object r = report();
  EXPECT_EQ(r.at("result").as_string(), "failed");
  std::string reasons = json::serialize(r.at("reasons"));
  EXPECT_NE(reasons.find("agent agent-1 fell silent"), std::string::npos) << reasons;
  EXPECT_NE(reasons.find("are counted lost from then (--on-agent-loss continue)"), std::string::npos) << reasons;
  const json::object& lost = agentEntry(r, "agent-1");
  EXPECT_TRUE(lost.at("stopped_reporting").as_bool());
  int received = lost.at("deliveries").at("received").to_number<int>();
  EXPECT_LT(received, 100 * 30);
  EXPECT_EQ(r.at("deliveries").at("lost").to_number<int>(), 100 * 30 - received) << r.at("deliveries");
  for (const char* name : {"agent-0", "agent-2"}) {
    const json::object& a = agentEntry(r, name);
    EXPECT_EQ(a.at("deliveries").at("received").to_number<int>(), 100 * 30) << a;
    EXPECT_EQ(a.at("deliveries").at("lost").to_number<int>(), 0) << a;
  }
}

// After the run the report folder is served as one tar, for as long as
// asked, and the summary says where the report is for its reader.
TEST_F(Hosts, TheReportIsServedAsATarAfterTheRun) {
  startRig({"--streams", "30", "--events", "2", "--rate", "10", "--serve-report", "120", "--report-shown-as",
            "on the coordinator's side"});
  for (int i = 0; i < agents; ++i) startAgent(i, 0);
  ASSERT_TRUE(waitUntil(
      [&] { return rig_->out().find("serving the report as /report.tar on 0.0.0.0:7200") != std::string::npos; }, 180s))
      << rig_->out();
  EXPECT_NE(rig_->out().find("(report on the coordinator's side)"), std::string::npos) << rig_->out();
  std::string tar = dir_ + "/report.tar";
  EXPECT_EQ(statusFrom(agentHost(0), "http://198.18.0.1:7200/report.tar"), "401");
  ASSERT_TRUE(sh("nsenter --net=/run/netns/" + agentHost(0) + " curl -sf -H 'Authorization: Bearer " +
                 std::string(runToken) + "' -o " + tar + " http://198.18.0.1:7200/report.tar"));
  ASSERT_TRUE(sh("tar -tf " + tar + " rig-report/report.json rig-report/summary.txt"));
  EXPECT_FALSE(sh("nsenter --net=/run/netns/" + agentHost(0) + " curl -sf -o /dev/null http://198.18.0.1:7200/"));
  // A signal ends the serving early; the status is the run's.
  rig_->signal(SIGINT);
  EXPECT_EQ(rig_->wait(30s), 0) << rig_->out() << rig_->err();
}

// Only requests signed with the run's token are taken: a forged join, report
// or clock request gets 401, an agent with another token is turned away, and
// the run goes on with its own agents. An agent's own logs folder goes when
// it ends well.
TEST_F(Hosts, OnlyTheRunsOwnAgentsAreLetIn) {
  std::string tokenFile = dir_ + "/token";
  std::ofstream(tokenFile) << "the-token-of-this-run-only-0123456789\n";
  startRig({"--streams", "300", "--events", "3", "--token-file", tokenFile});
  ASSERT_TRUE(rig_->waitForOut("waiting for 3 agents")) << rig_->out();
  EXPECT_EQ(rig_->out().find("run token"), std::string::npos) << "a token given is not shown: " << rig_->out();
  const std::string at = " http://198.18.0.1:7200";
  EXPECT_EQ(statusFrom(agentHost(0), "-X POST --data '{\"name\":\"intruder\",\"index\":0}'" + at + "/join"), "401");
  EXPECT_EQ(statusFrom(agentHost(0), "-H 'Rig-Signature: 00' -X POST --data '{}'" + at + "/report"), "401");
  EXPECT_EQ(statusFrom(agentHost(0), "-H 'Authorization: Bearer " + std::string(runToken) + "'" + at + "/clock"),
            "401");
  Process stranger({"/usr/bin/nsenter", "--net=/run/netns/" + agentHost(0), RIG_BIN, "agent", "--coordinator",
                    "http://198.18.0.1:7200", "--name", "stranger"},
                   dir_ + "/stranger.out", dir_ + "/stranger.err");
  EXPECT_NE(stranger.wait(60s), 0) << stranger.out();
  EXPECT_NE(stranger.out().find("not signed with this run's token"), std::string::npos) << stranger.out();

  for (int i = 0; i < agents; ++i) startAgent(i, 0, {"--token-file", tokenFile}, i != 2);
  ASSERT_EQ(rig_->wait(180s), 0) << rig_->out() << rig_->err();
  EXPECT_NE(rig_->err().find("rig: refused POST /join"), std::string::npos) << rig_->err();
  json::object r = report();
  EXPECT_EQ(r.at("deliveries").at("received").to_number<int>(), 900);
  for (int i = 0; i < agents; ++i) EXPECT_EQ(agents_[i]->wait(60s), 0) << agents_[i]->out() << agents_[i]->err();
  EXPECT_FALSE(fs::exists("/tmp/rig-agent-agent-2-" + std::to_string(agents_[2]->pid())));
}

// A second agent of the same name is refused with the way out named.
TEST_F(Hosts, ADuplicateNameIsRefusedWithAHint) {
  startRig({"--streams", "300", "--events", "3"});
  startAgent(0, 0);
  ASSERT_TRUE(rig_->waitForOut("agent agent-0 joined")) << rig_->out();
  Process twin({"/usr/bin/nsenter", "--net=/run/netns/" + agentHost(1), RIG_BIN, "agent", "--coordinator",
                "http://198.18.1.1:7200", "--name", "agent-0"},
               dir_ + "/twin.out", dir_ + "/twin.err");
  EXPECT_EQ(twin.wait(30s), 1) << twin.out();
  EXPECT_NE(twin.out().find("an agent named agent-0 has already joined"), std::string::npos) << twin.out();
  EXPECT_NE(twin.out().find("give each agent a name of its own with --name"), std::string::npos) << twin.out();
  rig_->signal(SIGINT);
  rig_->wait(120s);
}

// Under --load native each agent's engine holds its share as the rig's own
// would on one host: its share of --open-rate (the shares add up to the rate
// asked), the channels of its streams, and the reconnect storm at the
// coordinator's moment, moved onto each agent's clock; what was in flight at
// the change is merged, not counted missing.
TEST_F(Hosts, NativeAgentsPaceTheirChannelsAndReconnectTogether) {
  startRig({"--load", "native", "--streams", "300", "--events", "20", "--rate", "5", "--channels", "6", "--open-rate",
            "300", "--reconnect-at", "1.5", "--proxy", "off"});
  const int offsets[agents] = {0, 3, -2};
  for (int i = 0; i < agents; ++i) startAgent(i, offsets[i]);
  ASSERT_EQ(rig_->wait(180s), 0) << rig_->out() << rig_->err();
  for (int i = 0; i < agents; ++i) {
    EXPECT_EQ(agents_[i]->wait(60s), 0) << agents_[i]->out() << agents_[i]->err();
    // No client process runs on an agent under --load native.
    EXPECT_NE(agents_[i]->out().find("held by its engine in 2 groups"), std::string::npos) << agents_[i]->out();
  }
  json::object r = report();
  double achieved = r.at("streams").at("achieved_open_rate_per_s").to_number<double>();
  EXPECT_GT(achieved, 200) << r.at("streams");
  EXPECT_LT(achieved, 400) << r.at("streams");
  EXPECT_EQ(r.at("channels").at("count").to_number<int>(), 6);
  const json::object& storm = r.at("reconnect").as_object();
  EXPECT_FALSE(storm.at("back_after_s").is_null()) << storm;
  std::uint64_t inFlight = storm.at("in_flight_at_change").to_number<std::uint64_t>();
  EXPECT_GT(inFlight, 0u) << storm;
  const json::object& d = r.at("deliveries").as_object();
  EXPECT_EQ(d.at("skipped").to_number<int>(), 0) << d;
  EXPECT_EQ(d.at("not_arrived").to_number<int>(), 0) << d;
  EXPECT_EQ(d.at("lost").to_number<int>(), 0) << d;
  EXPECT_EQ(d.at("received").to_number<std::uint64_t>() + inFlight, 300u * 20) << d << storm;
  for (int i = 0; i < agents; ++i) {
    EXPECT_EQ(agentEntry(r, "agent-" + std::to_string(i)).at("streams_opened").to_number<int>(), 100);
  }
}

// Long-polls that churn, over two intermediaries: each agent's clients poll
// the rig's origin through both, on three channels (so an agent holds several
// channels' shares of each), and the summary breaks the deliveries down
// per intermediary as on one host.
TEST_F(Hosts, LongPollsThatChurnOverTwoIntermediaries) {
  for (int i = 0; i < agents; ++i) {
    ASSERT_TRUE(sh("ip -n " + agentHost(i) + " route add default via 198.18." + std::to_string(i) + ".1"));
  }
  std::vector<std::unique_ptr<Process>> gripds;
  for (int port : {7300, 7310}) {
    gripds.push_back(std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/nsenter", "--net=/run/netns/" + coordinatorHost(), GRIPD_BIN, "-port",
                                 std::to_string(port), "-streamport", std::to_string(port + 1), "-publishport",
                                 std::to_string(port + 2), "-metrics-port", std::to_string(port + 3), "-origin",
                                 "http://127.0.0.1:8090"},
        dir_ + "/gripd-" + std::to_string(port) + ".out", dir_ + "/gripd-" + std::to_string(port) + ".err"));
    ASSERT_TRUE(gripds.back()->waitForErr("publishers on")) << gripds.back()->err();
  }
  startRig({"--intermediary", "198.18.0.1:7300,198.18.0.1:7310", "--publish",
            "http://localhost:7302/publish/,http://localhost:7312/publish/", "--proxy", "off", "--streams", "120",
            "--events", "10", "--rate", "4", "--transport", "longpoll", "--churn", "6", "--channels", "3"});
  for (int i = 0; i < agents; ++i) startAgent(i, 0);
  ASSERT_EQ(rig_->wait(180s), 0) << rig_->out() << rig_->err();
  for (int i = 0; i < agents; ++i) EXPECT_EQ(agents_[i]->wait(60s), 0) << agents_[i]->out();
  json::object r = report();
  EXPECT_EQ(r.at("transport").as_string(), "longpoll");
  EXPECT_GT(r.at("churn").at("changes").to_number<int>(), 0) << r.at("churn");
  const json::object& d = r.at("deliveries").as_object();
  EXPECT_EQ(d.at("skipped").to_number<int>(), 0) << d;
  EXPECT_EQ(d.at("not_arrived").to_number<int>(), 0) << d;
  const json::array& via = r.at("intermediaries").as_array();
  ASSERT_EQ(via.size(), 2u) << r.at("intermediaries");
  // An intermediary's streams are due its events, those in flight at a change and between polls included.
  std::uint64_t received = 0;
  std::uint64_t due = 0;
  for (const json::value& v : via) {
    EXPECT_GT(v.at("received").to_number<std::uint64_t>(), 0u) << v;
    EXPECT_EQ(v.at("latency_ms").at("count"), v.at("received")) << v;
    received += v.at("received").to_number<std::uint64_t>();
    due += v.at("expected").to_number<std::uint64_t>();
  }
  EXPECT_EQ(received, d.at("received").to_number<std::uint64_t>()) << r.at("intermediaries");
  std::uint64_t excused = r.at("churn").at("in_flight_at_change").to_number<std::uint64_t>() +
                          r.at("between_polls").to_number<std::uint64_t>();
  EXPECT_EQ(due, d.at("expected").to_number<std::uint64_t>() + excused) << r.at("intermediaries") << d;
}

// A client process of an agent's that dies is a death of the run, as one of
// the rig's own: the run goes on, its streams' missing deliveries are lost
// (process died) apart from other losses, in the summary and the agents
// table alike. The agents run the run's probes beside their clients, and
// keep their clients' logs as the run's --logs says.
TEST_F(Hosts, AnAgentsDeadClientsDeliveriesAreLostWithIt) {
  startRig({"--streams", "300", "--events", "30", "--rate", "2", "--streams-per-process", "50", "--probes", "30",
            "--logs", "none"});
  for (int i = 0; i < agents; ++i) startAgent(i, 0);
  ASSERT_TRUE(waitUntil([&] { return std::regex_search(rig_->out(), std::regex("events [1-9][0-9]*/[0-9]+")); }, 120s))
      << rig_->out();
  // The agent's first child is its first client.
  std::string children = testsupport::readFile("/proc/" + std::to_string(agents_[0]->pid()) + "/task/" +
                                               std::to_string(agents_[0]->pid()) + "/children");
  pid_t client = static_cast<pid_t>(std::atol(children.c_str()));
  ASSERT_GT(client, 0) << children;
  ASSERT_NE(testsupport::readFile("/proc/" + std::to_string(client) + "/cmdline").find("client"), std::string::npos);
  kill(client, SIGKILL);
  EXPECT_EQ(rig_->wait(180s), 1) << rig_->out() << rig_->err();
  EXPECT_NE(rig_->out().find("agent-0/client-1 died"), std::string::npos) << rig_->out();
  // Its agent ends as it should, saying its client failed; the others as planned.
  EXPECT_EQ(agents_[0]->wait(60s), 1) << agents_[0]->out() << agents_[0]->err();
  EXPECT_NE(agents_[0]->out().find("a client did not end with"), std::string::npos) << agents_[0]->out();
  for (int i : {1, 2}) EXPECT_EQ(agents_[i]->wait(60s), 0) << agents_[i]->out();

  json::object r = report();
  const json::object& d = r.at("deliveries").as_object();
  std::uint64_t died = d.at("lost_process_died").to_number<std::uint64_t>();
  EXPECT_GT(died, 0u) << d;
  EXPECT_EQ(d.at("lost").to_number<std::uint64_t>(), died) << d;
  EXPECT_EQ(d.at("not_arrived").to_number<int>(), 0) << d;
  EXPECT_EQ(r.at("deaths").as_array().size(), 1u) << r.at("deaths");
  const json::object& a = agentEntry(r, "agent-0");
  EXPECT_EQ(a.at("deliveries").at("lost_process_died").to_number<std::uint64_t>(), died) << a;
  // The others' streams were published to to the end.
  EXPECT_EQ(agentEntry(r, "agent-1").at("deliveries").at("received").to_number<int>(), 100 * 30);
  const json::object& probes = r.at("probes").as_object();
  EXPECT_EQ(probes.at("streams").to_number<int>(), 30) << probes;
  // --logs none: the agents' clients keep nothing of what the agents read.
  EXPECT_EQ(fs::file_size(dir_ + "/agent-1/client-1.log"), 0u);
  EXPECT_GT(probes.at("received").to_number<int>(), 0) << probes;
  EXPECT_EQ(probes.at("opened").to_number<int>(), 30) << probes;
}

// A scripted coordinator that answers every request with `response` until
// it is destroyed.
class Answering {
 public:
  explicit Answering(std::string response) : listener_(0), response_(std::move(response)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        testsupport::Connection c = listener_.accept(200ms);
        if (!c.connected()) continue;
        testsupport::readRequest(c);
        c.send(response_);
      }
    });
  }
  ~Answering() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  testsupport::Listener listener_;
  std::string response_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(AgentJoining, AnAnswerNotTheRigsShowsItsStatusAndFirstLineOnly) {
  Answering page(
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: 44\r\n\r\n"
      "<html>\n<body>a page of something</body>\n</html>\n");
  Process agent({RIG_BIN, "agent", "--coordinator", page.url(), "--name", "a"}, "agent-page");
  EXPECT_EQ(agent.wait(30s), 1) << agent.out();
  EXPECT_NE(agent.out().find("refused this agent: status 404 Not Found: <html>\n"), std::string::npos) << agent.out();
  EXPECT_EQ(agent.out().find("a page of something"), std::string::npos) << agent.out();
}

// Retried while the coordinator may yet come (a gateway's 503 here), with a
// line every 10 s that says why, not one a try.
TEST(AgentJoining, RetriesSayWhyEveryTenSeconds) {
  Answering gateway(
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 20\r\n\r\nno upstream for now\n");
  Process agent({RIG_BIN, "agent", "--coordinator", gateway.url(), "--name", "a", "--join-wait", "25"}, "agent-503");
  EXPECT_EQ(agent.wait(90s), 1) << agent.out();
  std::string out = agent.out();
  std::ptrdiff_t notes = std::count(out.begin(), out.end(), '\n') - 1;
  EXPECT_GE(notes, 1) << out;
  EXPECT_LE(notes, 3) << out;
  EXPECT_NE(out.find("not joined after 1"), std::string::npos) << out;
  EXPECT_NE(out.find("status 503 Service Unavailable: no upstream for now"), std::string::npos) << out;
  EXPECT_NE(out.find("could not join the coordinator within 25 s"), std::string::npos) << out;
}

// A host that no name service knows is the user's mistake: the agent ends at
// once, unless told the name may appear (a Kubernetes Service's). Looked up
// in /etc/hosts alone, in a mount namespace, so that no resolver is asked.
TEST(AgentJoining, AnUnknownHostEndsTheAgentAtOnceUnlessToldToWait) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace";
  std::string nsswitch = "/tmp/rig-agent-nsswitch-" + std::to_string(getpid());
  std::ofstream(nsswitch) << "hosts: files\n";
  auto agentWith = [&](const std::string& options) {
    return std::vector<std::string>{
        "/usr/bin/unshare", "-m", "sh", "-c",
        "mount --bind " + nsswitch + " /etc/nsswitch.conf && exec " + std::string(RIG_BIN) +
            " agent --coordinator http://no-such-host.invalid:7200 --name a --join-wait 12 " + options};
  };
  auto start = std::chrono::steady_clock::now();
  Process unknown(agentWith(""), "agent-unknown");
  EXPECT_EQ(unknown.wait(30s), 1) << unknown.out() << unknown.err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(unknown.out().find("the coordinator's host \"no-such-host.invalid\" is not known"), std::string::npos)
      << unknown.out() << unknown.err();

  Process waiting(agentWith("--retry-unknown-host on"), "agent-unknown-waits");
  EXPECT_EQ(waiting.wait(60s), 1) << waiting.out();
  EXPECT_NE(waiting.out().find("could not join the coordinator within 12 s: the host \"no-such-host.invalid\" is not "
                               "known yet"),
            std::string::npos)
      << waiting.out();
  std::filesystem::remove(nsswitch);
}

// Refused before anything starts, with what is wrong; no root needed.
TEST(ClusterArguments, AreCheckedFirst) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases{
      {{RIG_BIN, "--agents", "3", "--streams", "2"}, "--streams must be at least --agents"},
      {{RIG_BIN, "--agents", "2", "--listen", "7200"}, "--listen must be ADDR:PORT"},
      {{RIG_BIN, "agent"}, "--coordinator URL is needed"},
      {{RIG_BIN, "agent", "--coordinator", "http://198.18.0.1:7200", "extra"}, "unexpected argument \"extra\""},
      {{RIG_BIN, "agent", "--coordinator", "https://198.18.0.1:7200"}, "the coordinator speaks plain HTTP"},
      {{RIG_BIN, "agent", "--coordinator", "198.18.0.1:7200"}, "--coordinator must be a URL such as"},
      {{RIG_BIN, "agent", "--coordinator", "http://198.18.0.1:7200/join"}, "--coordinator must be a URL such as"},
      {{RIG_BIN, "agent", "--coordinator", "http://198.18.0.1:99999"}, "--coordinator must be a URL such as"},
      {{RIG_BIN, "agent", "--coordinator", "http://198.18.0.1:7200", "--retry-unknown-host", "maybe"},
       "--retry-unknown-host must be on or off"},
      {{RIG_BIN, "--agents", "2", "--on-agent-loss", "later"}, "--on-agent-loss must be fail or continue"},
      {{RIG_BIN, "--agents", "2", "--load", "client", "--churn", "5"}, "--churn needs --load native"},
      {{RIG_BIN, "manifest", "kubernetes", "--agents", "50", "--image", "r/rig:1", "--streams", "1000000"},
       "rig manifest: --streams 1000000 needs 100 client processes of at most 13116 streams; the rig runs at most 99"},
  };
  for (const Case& c : cases) {
    Process rig(c.args, "rig-cluster-args");
    EXPECT_EQ(rig.wait(10s), 2) << c.says;
    EXPECT_NE(rig.err().find(c.says), std::string::npos) << rig.err();
  }
}

}  // namespace
