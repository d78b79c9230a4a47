/*
 * Checks how a run's token is made, how it signs a request and where it is read from. What sign
 * returns must pass verify for the same token and request, while altered copies are refused.
 * readToken takes a named file first and the environment otherwise. The last test sets the process
 * environment and clears it again.
 */
#include "rig/cluster/token.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using namespace rig::cluster;

TEST(RunToken, MadeTokensAreLongAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto [token, error] = makeToken();
    ASSERT_FALSE(error) << error.text();
    EXPECT_EQ(token.size(), 64u);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// Any change to the method, the path, the body or the token breaks the
// signature, and moving bytes between the parts does too.
TEST(RunToken, ASignatureFitsOneRequestUnderOneToken) {
  const std::string token = "0123456789abcdef0123";
  std::string good = sign(token, "POST", "/report", "{\"index\":0}");
  EXPECT_TRUE(verify(token, "POST", "/report", "{\"index\":0}", good));
  // The fifth entry moves the "t" of "/report" into the body, so the joined bytes stay the same
  // and only the boundary differs.
  struct {
    std::string token, method, path, body, signature;
  } forged[] = {
      {token, "POST", "/report", "{\"index\":1}", good},
      {token, "POST", "/join", "{\"index\":0}", good},
      {token, "GET", "/report", "{\"index\":0}", good},
      {"0123456789abcdef0124", "POST", "/report", "{\"index\":0}", good},
      {token, "POST", "/repor", "t{\"index\":0}", good},
      {token, "POST", "/report", "{\"index\":0}", ""},
      {token, "POST", "/report", "{\"index\":0}", good.substr(0, 63)},
      {token, "POST", "/report", "{\"index\":0}", std::string(64, '0')},
  };
  for (const auto& f : forged) {
    EXPECT_FALSE(verify(f.token, f.method, f.path, f.body, f.signature)) << f.method << " " << f.path << f.body;
  }
}

TEST(RunToken, ReadFromAFileOrTheEnvironmentAndShortOnesRefused) {
  fs::path file = fs::temp_directory_path() / ("rig-token-test-" + std::to_string(getpid()));
  // The stream is a temporary, so the file is flushed and closed before readToken opens it.
  std::ofstream(file) << "fromthefile-0123456789\nsecond line\n";
  setenv(tokenVariable, "fromtheenvironment-0123", 1);
  EXPECT_EQ(readToken(file.string()).first, "fromthefile-0123456789");
  EXPECT_EQ(readToken("").first, "fromtheenvironment-0123");
  // A path below a regular file cannot be opened; the variable is still set, so a failed read must
  // not fall back to it.
  EXPECT_TRUE(readToken((file / "missing").string()).second);
  setenv(tokenVariable, "short", 1);
  EXPECT_TRUE(readToken("").second);
  unsetenv(tokenVariable);
  // With neither source there is no token, which is an empty string and not an error.
  auto [none, error] = readToken("");
  EXPECT_FALSE(error);
  EXPECT_TRUE(none.empty());
  fs::remove(file);
}
