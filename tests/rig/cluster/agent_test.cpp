// What an agent takes from its command line before it asks anything: the
// coordinator's URL, and the name it goes by unless given one.

#include <gtest/gtest.h>

#include <string>

#include "rig/cluster/agent.hpp"

namespace {

using rig::cluster::checkCoordinatorUrl;

TEST(CoordinatorUrl, IsPlainHttpToAHostAndPortAlone) {
  for (const char* good : {"http://rig-coordinator:7200", "http://198.18.0.1:7200/", "http://[::1]:7200", "http://h"}) {
    EXPECT_FALSE(checkCoordinatorUrl(good)) << good;
  }
  struct Case {
    const char* url;
    const char* says;
  };
  const Case bad[] = {
      {"https://rig-coordinator:7200", "speaks plain HTTP"},
      {"rig-coordinator:7200", "must be a URL such as"},
      {"http://:7200", "must be a URL such as"},
      {"http://h:7200/join", "must be a URL such as"},
      {"http://h:7200?x=1", "must be a URL such as"},
      {"http://user@h:7200", "must be a URL such as"},
      {"http://h:0", "must be a URL such as"},
      {"http://h:72000", "must be a URL such as"},
      {"ftp://h:7200", "must be a URL such as"},
  };
  for (const Case& c : bad) {
    platform::Error error = checkCoordinatorUrl(c.url);
    ASSERT_TRUE(error) << c.url;
    EXPECT_NE(error.text().find(c.says), std::string::npos) << error.text();
  }
}

// Pods of an Indexed Job on their node's network share its host name.
TEST(AgentName, IsTheHostAndThePodsIndexWhereThereIsOne) {
  EXPECT_EQ(rig::cluster::defaultAgentName("node-7", "3"), "node-7-3");
  EXPECT_EQ(rig::cluster::defaultAgentName("node-7", ""), "node-7");
  EXPECT_EQ(rig::cluster::defaultAgentName("node-7", nullptr), "node-7");
}

}  // namespace
