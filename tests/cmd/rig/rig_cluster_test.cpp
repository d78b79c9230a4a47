// The rig over several hosts: each host a network namespace the test makes,
// joined to the coordinator's by a veth pair with addresses in 198.18.0.0/15,
// each agent's steady clock set apart by a time namespace. Needs root; the
// namespaces are removed however the test ends (and ones a killed test left
// behind, by the next run).

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::waitUntil;

constexpr const char* prefix = "rigc";

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Namespaces of earlier runs whose test process is gone.
void removeLeftovers() {
  if (!fs::is_directory("/run/netns")) return;
  std::regex ours(std::string(prefix) + "([0-9]+)[a-z][0-9]*");
  for (const auto& entry : fs::directory_iterator("/run/netns")) {
    std::smatch m;
    std::string name = entry.path().filename().string();
    if (!std::regex_match(name, m, ours)) continue;
    if (kill(static_cast<pid_t>(std::stol(m[1])), 0) != 0) sh("ip netns del " + name);
  }
}

class Hosts : public ::testing::Test {
 protected:
  static constexpr int agents = 3;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the test makes network and time namespaces";
    if (!sh("ip -V") || !sh("nsenter -V") || !sh("unshare -V")) GTEST_SKIP() << "needs ip, nsenter and unshare";
    removeLeftovers();
    tag_ = std::string(prefix) + std::to_string(getpid());
    dir_ = "/tmp/" + tag_ + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(makeNamespace(coordinatorHost()));
    ASSERT_TRUE(sh("ip -n " + coordinatorHost() + " link set lo up"));
    for (int i = 0; i < agents; ++i) {
      std::string host = agentHost(i), here = tag_ + "v" + std::to_string(i), there = tag_ + "w" + std::to_string(i);
      std::string net = "198.18." + std::to_string(i) + ".";
      ASSERT_TRUE(makeNamespace(host));
      ASSERT_TRUE(sh("ip link add " + here + " type veth peer name " + there));
      ASSERT_TRUE(sh("ip link set " + here + " netns " + coordinatorHost()));
      ASSERT_TRUE(sh("ip link set " + there + " netns " + host));
      ASSERT_TRUE(sh("ip -n " + coordinatorHost() + " addr add " + net + "1/24 dev " + here));
      ASSERT_TRUE(sh("ip -n " + coordinatorHost() + " link set " + here + " up"));
      ASSERT_TRUE(sh("ip -n " + host + " addr add " + net + "2/24 dev " + there));
      ASSERT_TRUE(sh("ip -n " + host + " link set " + there + " up"));
      ASSERT_TRUE(sh("ip -n " + host + " link set lo up"));
    }
  }

  void TearDown() override {
    for (auto& a : agents_) a.reset();
    rig_.reset();
    // Deleting a namespace deletes its end of each veth pair, and so the pair.
    for (const std::string& name : namespaces_) sh("ip netns del " + name);
    fs::remove_all(dir_);
  }

  bool makeNamespace(const std::string& name) {
    if (!sh("ip netns add " + name)) return false;
    namespaces_.push_back(name);
    return true;
  }
  std::string coordinatorHost() const { return tag_ + "c"; }
  std::string agentHost(int i) const { return tag_ + "a" + std::to_string(i); }
  std::string reportDir() const { return dir_ + "/report"; }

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
  void startAgent(int i, int seconds) {
    std::vector<std::string> argv{"/usr/bin/nsenter", "--net=/run/netns/" + agentHost(i)};
    if (seconds != 0) {
      argv.insert(argv.end(),
                  {"/usr/bin/unshare", "--fork", "--kill-child", "--time", "--monotonic=" + std::to_string(seconds)});
    }
    argv.insert(argv.end(), {RIG_BIN, "agent", "--coordinator", "http://198.18." + std::to_string(i) + ".1:7200",
                             "--name", "agent-" + std::to_string(i), "--logs", dir_ + "/agent-" + std::to_string(i)});
    std::string log = dir_ + "/agent-" + std::to_string(i);
    agents_.push_back(std::make_unique<Process>(argv, log + ".out", log + ".err"));
  }

  json::object report() const { return json::parse(testsupport::readFile(reportDir() + "/report.json")).as_object(); }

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
  }
  EXPECT_NE(rig_->out().find("agents "), std::string::npos) << rig_->out();
}

TEST_F(Hosts, AKilledAgentFailsTheRunNamingItAndTheReportIsWritten) {
  startRig({"--streams", "300", "--events", "30", "--rate", "2"});
  for (int i = 0; i < agents; ++i) startAgent(i, 0);
  // Publishing has begun: every agent's streams are open.
  ASSERT_TRUE(
      waitUntil([&] { return std::regex_search(rig_->out(), std::regex("events [1-9][0-9]*/30")); }, 120s))
      << rig_->out();
  agents_[1]->signal(SIGKILL);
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
  for (int i = 0; i < agents; ++i) {
    EXPECT_NE(agents_[i]->out().find("against 198.18.0.1:7300"), std::string::npos) << agents_[i]->out();
  }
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
  };
  for (const Case& c : cases) {
    Process rig(c.args, "rig-cluster-args");
    EXPECT_EQ(rig.wait(10s), 2) << c.says;
    EXPECT_NE(rig.err().find(c.says), std::string::npos) << rig.err();
  }
}

}  // namespace
