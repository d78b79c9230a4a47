// `rig manifest`: what it takes from its arguments and hands the coordinator.
// The YAML itself is checked against the Kubernetes schema (manifest/check.sh).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rig/cluster/manifest.hpp"

namespace {

using Args = std::vector<std::string>;

TEST(ManifestRequest, RefusesWhatItCannotUse) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "name the engine"},
      {{"nomad", "--agents", "2"}, "unknown engine \"nomad\""},
      {{"kubernetes"}, "--agents N is required"},
      {{"swarm", "--agents", "0"}, "--agents must be"},
      {{"swarm", "--agents", "two"}, "--agents must be"},
      {{"kubernetes", "--agents", "2", "--streams"}, "--streams needs a value"},
      {{"kubernetes", "--agents", "2", "--listen", "7200"}, "--listen: "},
      {{"kubernetes", "--agents", "2", "extra"}, "unexpected argument \"extra\""},
  };
  for (const Case& c : cases) {
    auto [request, error] = rig::readManifestRequest(c.args);
    ASSERT_TRUE(error) << c.error;
    EXPECT_NE(error.text().find(c.error), std::string::npos) << error.text();
  }
}

TEST(ManifestRequest, HandsTheCoordinatorItsOptionsAsGiven) {
  auto [request, error] = rig::readManifestRequest(Args{"kubernetes", "--streams=60000", "-agents", "3", "--image",
                                                        "registry.example/rig:1", "--listen", "0.0.0.0:9000",
                                                        "--intermediary", "gripd.example:7000", "--report", "/data"});
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(request.agents, 3);
  EXPECT_EQ(request.image, "registry.example/rig:1");
  EXPECT_EQ(request.port, 9000);
  EXPECT_EQ(request.streams, 60000);
  EXPECT_FALSE(request.embedded);
  EXPECT_EQ(request.rigOptions, (Args{"--streams=60000", "--listen", "0.0.0.0:9000", "--intermediary",
                                      "gripd.example:7000", "--report", "/data"}));

  std::string yaml = rig::kubernetesManifest(request);
  // The coordinator's own --listen and --report are kept, not doubled.
  EXPECT_EQ(yaml.find("\"0.0.0.0:7200\""), std::string::npos);
  EXPECT_EQ(yaml.find("\"/report\""), std::string::npos);
  EXPECT_NE(yaml.find("\"http://rig-coordinator:9000\""), std::string::npos);
  EXPECT_NE(yaml.find("completions: 3\n  parallelism: 3\n"), std::string::npos);
  // 20,000 streams an agent: the memory asked grows with them.
  EXPECT_NE(yaml.find("memory: 285Mi"), std::string::npos) << yaml;
}

TEST(ManifestRequest, QuotesWhatTheShellAndYamlWouldReadOtherwise) {
  auto [request, error] =
      rig::readManifestRequest(Args{"swarm", "--agents", "2", "--publish-key", "it's \"a\" $KEY\n"});
  ASSERT_FALSE(error) << error.text();
  EXPECT_NE(rig::swarmCommands(request).find(R"('it'\''s "a" $KEY)"), std::string::npos);
  EXPECT_NE(rig::kubernetesManifest(request).find(R"("it's \"a\" $KEY\n")"), std::string::npos);
}

}  // namespace
