// `rig manifest`: what it takes from its arguments, what it refuses as the
// coordinator would, and what it asks of the cluster from the capacity model.
// The YAML itself is checked against the Kubernetes schema and the restricted
// pod security profile (manifest/check.sh).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rig/cluster/capacity.hpp"
#include "rig/cluster/manifest.hpp"
#include "rig/settings/command_line.hpp"

namespace {

using Args = std::vector<std::string>;

Args with(Args args) {
  args.insert(args.begin() + 1, {"--image", "registry.example/rig:1"});
  return args;
}

TEST(ManifestRequest, RefusesWhatItCannotUse) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "name the engine"},
      {{"nomad", "--agents", "2"}, "unknown engine \"nomad\""},
      {{"kubernetes", "--image", "r/rig:1"}, "--agents N is required"},
      {{"kubernetes", "--agents", "2"}, "--image IMAGE is required"},
      {with({"swarm", "--agents", "0"}), "--agents must be"},
      {with({"swarm", "--agents", "two"}), "--agents must be"},
      {with({"kubernetes", "--agents", "2", "--pull-policy", "Sometimes"}), "--pull-policy must be"},
      {with({"kubernetes", "--agents", "2", "--streams"}), "--streams needs a value"},
      {with({"kubernetes", "--agents", "2", "extra"}), "unexpected argument \"extra\""},
      {with({"kubernetes", "--agents", "2", "--no-such-option", "1"}), "no-such-option"},
  };
  for (const Case& c : cases) {
    auto [request, error] = rig::readManifestRequest(c.args);
    ASSERT_TRUE(error) << c.error;
    EXPECT_NE(error.text().find(c.error), std::string::npos) << error.text();
  }
  EXPECT_EQ(rig::manifestMain(Args{"kubernetes", "--agents", "2"}), 2);
}

// Whatever the coordinator would refuse in its container, the manifest
// refuses with the coordinator's own words, before anything is applied.
TEST(ManifestRequest, RefusesWhatTheCoordinatorWouldWithItsMessage) {
  const Args cases[] = {
      {"--agents", "50", "--streams", "1000000"},  // 100 processes of 13,116 streams
      {"--agents", "3", "--streams", "2"},
      {"--agents", "2", "--listen", "7200"},
      {"--agents", "2", "--rate", "0"},
      {"--agents", "2", "--on-agent-loss", "maybe"},
      {"--agents", "2", "--streams", "5000000", "--events", "5000"},
  };
  for (const Args& coordinator : cases) {
    Args args = with({"kubernetes"});
    args.insert(args.end(), coordinator.begin(), coordinator.end());
    auto [request, error] = rig::readManifestRequest(args);
    ASSERT_TRUE(error) << coordinator[3];
    rig::ParsedSettings own = rig::parseSettings(
        "rig", coordinator, rig::streamsPerProcessFor(rig::containerFileLimit, rig::defaultEphemeralPorts));
    ASSERT_TRUE(own.error) << coordinator[3];
    EXPECT_EQ(error.text(), own.error.text());
    EXPECT_EQ(rig::manifestMain(args), 2);
  }
  auto [request, error] = rig::readManifestRequest(with({"kubernetes", "--agents", "50", "--streams", "1000000"}));
  EXPECT_EQ(error.text(),
            "--streams 1000000 needs 100 client processes of at most 13116 streams; the rig runs at most 99");
}

TEST(ManifestRequest, WarnsOfFewStreamsAnAgent) {
  auto [few, error] = rig::readManifestRequest(with({"kubernetes", "--agents", "50"}));
  ASSERT_FALSE(error) << error.text();
  ASSERT_EQ(few.warnings.size(), 1u);
  EXPECT_NE(few.warnings[0].find("2 streams an agent"), std::string::npos) << few.warnings[0];
  auto [enough, error2] = rig::readManifestRequest(with({"swarm", "--agents", "5", "--streams", "5000"}));
  ASSERT_FALSE(error2) << error2.text();
  EXPECT_TRUE(enough.warnings.empty());
}

TEST(ManifestRequest, HandsTheCoordinatorItsOptionsAsGiven) {
  auto [request, error] = rig::readManifestRequest(Args{
      "kubernetes", "--streams=60000", "-agents", "3", "--image", "registry.example/rig:1", "--listen", "0.0.0.0:9000",
      "--intermediary", "gripd.example:7000", "--publish", "http://gripd.example:7100/publish/", "--report", "/data"});
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(request.agents, 3);
  EXPECT_EQ(request.image, "registry.example/rig:1");
  EXPECT_EQ(request.settings.streams, 60000);
  EXPECT_FALSE(request.plan.embedded);
  EXPECT_EQ(request.rigOptions,
            (Args{"--streams=60000", "--listen", "0.0.0.0:9000", "--intermediary", "gripd.example:7000", "--publish",
                  "http://gripd.example:7100/publish/", "--report", "/data"}));

  std::string yaml = rig::kubernetesManifest(request);
  // The coordinator's own --listen and --report are kept, not doubled.
  EXPECT_EQ(yaml.find("\"0.0.0.0:7200\""), std::string::npos);
  EXPECT_EQ(yaml.find("\"/report\""), std::string::npos);
  EXPECT_NE(yaml.find("\"http://rig-coordinator:9000\""), std::string::npos);
  EXPECT_NE(yaml.find("completions: 3\n  parallelism: 3\n"), std::string::npos);
  EXPECT_NE(yaml.find("imagePullPolicy: IfNotPresent"), std::string::npos);
  // The report leaves the pod through the coordinator, the notes say how.
  EXPECT_NE(yaml.find("\"--serve-report\"\n        - \"600\""), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("kubectl port-forward job/rig-coordinator 9000:9000"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("curl -fo rig-report.tar -H \"Authorization: Bearer $token\" http://localhost:9000/report.tar"),
            std::string::npos)
      << yaml;
  // Coordinator and agents sign with the token of the run's own Secret.
  std::string fromSecret =
      "- name: RIG_TOKEN\n          valueFrom:\n            secretKeyRef:\n              name: rig-token\n";
  std::size_t first = yaml.find(fromSecret);
  ASSERT_NE(first, std::string::npos) << yaml;
  EXPECT_NE(yaml.find(fromSecret, first + 1), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("kind: Secret\nmetadata:\n  name: rig-token\n"), std::string::npos) << yaml;
}

// The issue's shape: 50 agents of 2 streams each asked 130 Mi for 50 gripd
// processes that peaked far above it.
TEST(Capacity, GrowsWithProcessesStreamsAndTheRunsLength) {
  auto sized = [](Args options) {
    Args args = with({"kubernetes"});
    args.insert(args.end(), options.begin(), options.end());
    auto [request, error] = rig::readManifestRequest(args);
    EXPECT_FALSE(error) << error.text();
    return request;
  };
  rig::ManifestRequest many = sized({"--agents", "50", "--streams", "100"});
  EXPECT_EQ(many.plan.gripds.size(), 50u);
  // The rig, server, proxy and a gripd, then 49 more gripd at 3.4 MiB.
  EXPECT_GE(many.capacity.coordinator.memoryRequestMiB, 11 + 49 * 3);
  EXPECT_GT(many.capacity.coordinator.memoryLimitMiB, many.capacity.coordinator.memoryRequestMiB);
  EXPECT_NE(
      rig::kubernetesManifest(many).find("memory: " + std::to_string(many.capacity.coordinator.memoryLimitMiB) + "Mi"),
      std::string::npos);

  rig::ManifestRequest large = sized({"--agents", "4", "--streams", "100000"});
  // 25,000 streams an agent at 11 KiB each (socket buffers included).
  EXPECT_GE(large.capacity.agent.memoryRequestMiB, 25'000 * 10 / 1024);
  EXPECT_EQ(large.capacity.agent.openFiles, 12'500 + 1'000);

  // An hour at 2 events a second: the clients' logs and the Jobs' time with it.
  rig::ManifestRequest soak = sized({"--agents", "4", "--streams", "100000", "--duration", "3600"});
  EXPECT_GE(soak.capacity.agent.storageMiB, 25'000LL * 7'200 * 123 / (1 << 20));
  EXPECT_GT(soak.capacity.runSeconds, 3600 + 120);
  EXPECT_LT(large.capacity.runSeconds, 3600);
  std::string yaml = rig::kubernetesManifest(soak);
  EXPECT_NE(yaml.find("ephemeral-storage: " + std::to_string(soak.capacity.agent.storageMiB) + "Mi"),
            std::string::npos);
  EXPECT_NE(yaml.find("activeDeadlineSeconds: "), std::string::npos);
  EXPECT_NE(yaml.find("ttlSecondsAfterFinished: "), std::string::npos);
  // Agents try to join for as long as the coordinator waits for them, and its start.
  EXPECT_NE(rig::kubernetesManifest(sized({"--agents", "4", "--streams", "4000", "--agent-wait", "900"}))
                .find("\"--join-wait\"\n        - \"1200\""),
            std::string::npos);
}

TEST(ManifestRequest, QuotesWhatTheShellAndYamlWouldReadOtherwise) {
  auto [request, error] =
      rig::readManifestRequest(with({"swarm", "--agents", "2", "--publish-key", "it's \"a\" $KEY\n"}));
  ASSERT_FALSE(error) << error.text();
  EXPECT_NE(rig::swarmCommands(request).find(R"('it'\''s "a" $KEY)"), std::string::npos);
  EXPECT_NE(rig::kubernetesManifest(request).find(R"("it's \"a\" $KEY\n")"), std::string::npos);
}

// Ctrl-C and every other way out keep the report: the coordinator stops as
// the rig does (SIGINT, with time), its folder is copied out, and only then
// is anything removed.
TEST(SwarmScript, StopsTheCoordinatorGentlyAndCopiesTheReportFirst) {
  auto [request, error] = rig::readManifestRequest(with({"swarm", "--agents", "4", "--streams", "40000"}));
  ASSERT_FALSE(error) << error.text();
  std::string script = rig::swarmCommands(request);
  std::size_t finish = script.find("finish() {");
  ASSERT_NE(finish, std::string::npos) << script;
  std::size_t stop = script.find("docker stop --time 120 rig-coordinator", finish);
  std::size_t copy = script.find("docker cp rig-coordinator:/report", finish);
  std::size_t removeAgents = script.find("docker service rm rig-agents", finish);
  std::size_t removeCoordinator = script.find("docker rm -f rig-coordinator", finish);
  EXPECT_LT(stop, copy);
  EXPECT_LT(copy, removeAgents);
  EXPECT_LT(copy, removeCoordinator);
  EXPECT_NE(removeCoordinator, std::string::npos);
  EXPECT_LT(copy, script.find("docker rm -f")) << "removed before the copy";
  EXPECT_LT(copy, script.find(" rm ")) << "removed before the copy";
  for (const char* part :
       {"--stop-signal SIGINT", "trap finish EXIT", "--no-resolve-image", "--reserve-memory ", "--reserve-cpu 1",
        "--limit-memory ", "--memory-reservation ", "--ulimit nofile=11000:11000", "--join-wait"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part << "\n" << script;
  }
}

}  // namespace
