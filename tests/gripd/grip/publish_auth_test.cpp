/*
 * These tests pass Authorization fields to the publisher check and compare the status of its
 * refusal, if there is one. Tokens are signed on the spot and judged at a fixed time, so the
 * leeway for clocks can be tested at its edge. More than one field is refused with 400 whichever
 * of them holds the key, while missing or untimely credentials get 401.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gripd/grip/jwt.hpp"
#include "gripd/grip/publish_auth.hpp"

namespace {

namespace jwt = gripd::jwt;

// Who may publish under the key "p.k" (dots, so that the key itself is not
// read as a token), by the Authorization fields of the request.
TEST(PublishAuth, AdmitsOnlyOneFieldWithTheKeyOrATimelyToken) {
  // The rows 60 seconds ahead expect a refusal, so they hold only while jwt::clockLeeway is below
  // 60.
  constexpr std::int64_t now = 1'000'000;
  const std::string key = "p.k";
  auto bearer = [](const std::string& token) { return "Bearer " + token; };
  auto signedWith = [&](boost::json::object claims) { return bearer(jwt::sign(claims, key)); };
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    int status;  // 0: admitted
  };
  const std::vector<Case> cases = {
      {"the key", {bearer(key)}, 0},
      {"a JWT", {signedWith({{"iss", "p"}})}, 0},
      {"nbf within the leeway", {signedWith({{"nbf", now + jwt::clockLeeway}})}, 0},
      {"nbf in the future", {signedWith({{"nbf", now + 60}})}, 401},
      {"iat within the leeway", {signedWith({{"iat", now + jwt::clockLeeway}})}, 0},
      {"iat in the future", {signedWith({{"iat", now + 60}})}, 401},
      {"nbf and iat past", {signedWith({{"nbf", now - 60}, {"iat", now - 60}})}, 0},
      {"no field", {}, 401},
      {"the key twice", {bearer(key), bearer(key)}, 400},
      {"the key, then another", {bearer(key), bearer("NOPE")}, 400},
      {"another, then the key", {bearer("NOPE"), bearer(key)}, 400},
  };
  for (const Case& c : cases) {
    platform::HeaderSet header;
    // Adding, rather than setting, keeps a repeated field as two values, which the 400 rows need.
    for (const std::string& value : c.fields) header.add("Authorization", value);
    auto refusal = gripd::authorizePublisher(header, key, now);
    // The status counts only when a reason is set; without one the publisher is admitted, whatever
    // the status field holds, and 0 stands for that here.
    EXPECT_EQ(refusal.reason ? refusal.status : 0, c.status) << c.name << ": " << refusal.reason.text();
  }
  platform::HeaderSet twice;
  twice.add("Authorization", "Bearer a");
  twice.add("Authorization", "Bearer b");
  EXPECT_FALSE(gripd::authorizePublisher(twice, "", now).reason) << "no key admits everybody";
}

}  // namespace
