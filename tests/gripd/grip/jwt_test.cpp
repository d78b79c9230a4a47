#include <gtest/gtest.h>

#include <algorithm>

#include "gripd/grip/codec.hpp"
#include "gripd/grip/jwt.hpp"

namespace {

namespace jwt = gripd::jwt;

std::string fromBase64Url(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  text.append((4 - text.size() % 4) % 4, '=');
  return gripd::decodeBase64(text).first;
}

// The HS256 example of RFC 7515 (A.1): a token made elsewhere, with line
// breaks inside its JSON, so that sign and verify cannot agree on a fault.
TEST(Jwt, VerifiesThePublishedExampleUntilItsExpiry) {
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string key = fromBase64Url(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  auto [claims, err] = jwt::verify(token, key, 1300819379);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(claims.at("iss"), "joe");
  EXPECT_EQ(jwt::verify(token, key, 1300819380).second.text(), "token has expired");
  EXPECT_EQ(jwt::verify(token, "another key", 0).second.text(), "token signature does not match the key");
}

TEST(Jwt, SignedClaimsComeBackOnlyUnderTheSameKey) {
  std::string token = jwt::sign({{"iss", "me"}, {"exp", 2000}}, "k");
  auto [claims, err] = jwt::verify(token, "k", 1999);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(claims.at("iss"), "me");
  EXPECT_TRUE(jwt::verify(token, "K", 1999).second);
  // An unsigned token with the same claims is no token at all.
  std::string unsigned_ = "eyJhbGciOiJub25lIn0" + token.substr(token.find('.'), token.rfind('.') - token.find('.') + 1);
  EXPECT_EQ(jwt::verify(unsigned_, "k", 1999).second.text(), "token is not signed with HS256");
}

}  // namespace
