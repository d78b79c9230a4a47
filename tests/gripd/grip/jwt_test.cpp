/*
 * Checks that jwt::verify admits a token only with the right shape, algorithm, key and times, and
 * that each refusal carries its own reason. The time is passed in as an argument, so expiry can be
 * tested to the second without a clock. Tokens come from three sources: a fixed example,
 * jwt::sign, and the helper token(), which computes its HMAC directly with OpenSSL and can
 * therefore sign headers and payloads that are wrong on purpose.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gripd/grip/codec.hpp"
#include "gripd/grip/jwt.hpp"

namespace {

namespace jwt = gripd::jwt;

// Maps the URL alphabet back to the plain one and restores the padding decodeBase64 expects. The
// outer remainder keeps a complete text unpadded: 86 characters get two signs, 88 get none rather
// than four.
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
  const std::string key =
      fromBase64Url("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  auto [claims, err] = jwt::verify(token, key, 1300819379);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(claims.at("iss"), "joe");
  // The expiry second itself is already too late: 1300819379 passes above and 1300819380 does not.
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
  // The slice runs from the first dot through the last, so the signature is empty. The reason
  // still names the algorithm, which shows that the header is judged before the signature.
  EXPECT_EQ(jwt::verify(unsigned_, "k", 1999).second.text(), "token is not signed with HS256");
}

std::string toBase64Url(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating zero
  // that its return value leaves out. For a 32-byte digest that is 45 bytes of room and a count of
  // 44, and 43 characters remain once the padding is gone.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// A token over any header and payload text, signed with `key` (or with its
// signature cut to `signatureBytes`), so that each part can be wrong alone.
std::string token(std::string_view header, std::string_view payload, std::string_view key = "k",
                  std::size_t signatureBytes = 32) {
  // The signature covers the encoded text with its dot, not the raw JSON.
  std::string input = toBase64Url(header) + "." + toBase64Url(payload);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), digest, &size);
  // SHA-256 fills 32 bytes of the digest, so signatureBytes must not exceed that.
  return input + "." + toBase64Url(std::string_view(reinterpret_cast<const char*>(digest), signatureBytes));
}

constexpr std::string_view hs256 = R"({"alg":"HS256","typ":"JWT"})";

// Every way a token is refused, each with its own reason; and the time
// claims' leeway for a publisher's clock ahead of ours, on both sides of it.
TEST(Jwt, RefusesEachMalformedOrUntimelyTokenWithItsReason) {
  constexpr std::int64_t now = 1'000'000;
  const std::string good = token(hs256, R"({"iss":"p"})");
  const std::string ahead = std::to_string(now + jwt::clockLeeway);
  const std::string beyond = std::to_string(now + jwt::clockLeeway + 1);
  struct Case {
    const char* name;
    std::string token;
    std::string key;
    std::string reason;  // empty: admitted
  };
  const std::string parts = "malformed token: not three parts separated by dots";
  // Most tokens with a faulty header or claim are correctly signed with "k", so the signature
  // cannot be what refuses them. "e+J9" uses a character of plain base64 only, and "eyJhb" has
  // five characters, a length no encoding produces. The leeway applies to nbf and iat but not to
  // exp, where a token expiring at now is already refused.
  const std::vector<Case> cases = {
      {"well formed", good, "k", ""},
      {"two parts", good.substr(0, good.rfind('.')), "k", parts},
      {"four parts", good + ".x", "k", parts},
      {"one part", "abc", "k", parts},
      {"empty", "", "k", parts},
      {"header outside base64url", "e+J9" + good.substr(good.find('.')), "k",
       "malformed token: its header is not base64url"},
      {"header of impossible length", "eyJhb" + good.substr(good.find('.')), "k",
       "malformed token: its header is not base64url"},
      {"header an array", token(R"(["HS256"])", "{}"), "k", "malformed token: its header is not a JSON object"},
      {"header not JSON", token(R"({"alg":)", "{}"), "k", "malformed token: its header is not a JSON object"},
      {"no alg", token(R"({"typ":"JWT"})", "{}"), "k", "token is not signed with HS256"},
      {"alg none", token(R"({"alg":"none"})", "{}"), "k", "token is not signed with HS256"},
      {"alg HS512", token(R"({"alg":"HS512"})", "{}"), "k", "token is not signed with HS256"},
      {"alg not a string", token(R"({"alg":256})", "{}"), "k", "token is not signed with HS256"},
      {"short signature", token(hs256, "{}", "k", 16), "k", "malformed token: its signature is not an HS256 one"},
      {"signature outside base64url", good.substr(0, good.rfind('.') + 1) + "a/b=", "k",
       "malformed token: its signature is not an HS256 one"},
      {"another key", good, "K", "token signature does not match the key"},
      {"payload an array", token(hs256, "[1]"), "k", "malformed token: its payload is not a JSON object"},
      {"exp a string", token(hs256, R"({"exp":"soon"})"), "k", R"(malformed token: "exp" is not a number)"},
      {"exp now", token(hs256, R"({"exp":)" + std::to_string(now) + "}"), "k", "token has expired"},
      {"nbf a string", token(hs256, R"({"nbf":"now"})"), "k", R"(malformed token: "nbf" is not a number)"},
      {"nbf within the leeway", token(hs256, R"({"nbf":)" + ahead + "}"), "k", ""},
      {"nbf beyond the leeway", token(hs256, R"({"nbf":)" + beyond + "}"), "k", "token is not valid yet"},
      {"iat a string", token(hs256, R"({"iat":null})"), "k", R"(malformed token: "iat" is not a number)"},
      {"iat within the leeway", token(hs256, R"({"iat":)" + ahead + "}"), "k", ""},
      {"iat beyond the leeway", token(hs256, R"({"iat":)" + beyond + "}"), "k", "token was issued in the future"},
      {"key with dots", token(hs256, "{}", "a.b.c"), "a.b.c", ""},
      {"a key with dots as the token", "a.b.c", "a.b.c", "malformed token: its header is not base64url"},
  };
  for (const Case& c : cases) {
    auto [claims, err] = jwt::verify(c.token, c.key, now);
    // One comparison serves both outcomes, since an admitted token must give an empty error text.
    EXPECT_EQ(err.text(), c.reason) << c.name;
  }
}

}  // namespace
