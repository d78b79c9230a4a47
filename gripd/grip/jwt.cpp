/*
 * Signs claims into compact tokens and checks tokens against a shared key. sign() joins the
 * encoded header and payload with a dot and appends the HMAC of exactly that text; verify()
 * recomputes the HMAC over the same stretch of the token it received, so nothing has to be
 * serialised again to match. Only after the signature agrees does verify() parse the claims and
 * test their times against the `now` its caller passes in. The functions keep no state between
 * calls.
 */
#include "gripd/grip/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>

namespace gripd::jwt {

namespace json = boost::json;
using platform::Error;

namespace {

// verify() compares a signature's length with this before CRYPTO_memcmp reads that many bytes from
// both sides.
constexpr std::size_t digestSize = 32;  // SHA-256

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// OpenSSL writes the standard alphabet with padding; tokens use the URL-safe
// one without it.
std::string encodeBase64Url(std::string_view bytes) {
  // Every 3 bytes, or a part of 3, become 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra one. A 32-byte signature takes 4 * 11 + 1 = 45; the call returns 44, and
  // dropping one '=' leaves 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

bool isBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The reverse; false for a byte outside the URL-safe alphabet or a length no
// encoding gives.
bool decodeBase64Url(std::string_view text, std::string& out) {
  // The alphabet is checked before the translation, since '+' and '/' would otherwise pass as
  // valid afterwards. A remainder of 1 is impossible because a single character carries 6 bits,
  // less than a byte.
  if (!std::all_of(text.begin(), text.end(), isBase64UrlChar) || text.size() % 4 == 1) return false;
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  // The outer % 4 turns 4 into 0 for a length that is already a multiple. For 43 characters the
  // padding is 1: 44 characters decode to 33 bytes, and taking off the padding leaves the 32 of a
  // signature.
  std::size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  out.assign(standard.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the bytes the padding stands for as zeros.
  out.resize(static_cast<std::size_t>(n) - padding);
  return true;
}

// A base64url part that must hold a JSON object.
[[nodiscard]] std::pair<json::object, Error> decodeObject(std::string_view part, std::string_view what) {
  std::string text;
  if (!decodeBase64Url(part, text))
    return {{}, Error("malformed token: its " + std::string(what) + " is not base64url")};
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object())
    return {{}, Error("malformed token: its " + std::string(what) + " is not a JSON object")};
  return {std::move(value.get_object()), {}};
}

// A time claim, when present, no later than now and the leeway.
Error notInFuture(const json::object& claims, std::string_view name, std::int64_t now, std::string_view refusal) {
  // An absent claim passes, as the claim is optional. With `now` at 1000 and a leeway of 5, a
  // claim of 1005 passes and 1006 is refused. The comparison is made in double because a claim may
  // be fractional.
  const json::value* claim = claims.if_contains(name);
  if (!claim) return {};
  if (!claim->is_number()) return Error("malformed token: \"" + std::string(name) + "\" is not a number");
  boost::system::error_code ec;
  double at = claim->to_number<double>(ec);
  if (ec || at > static_cast<double>(now + clockLeeway)) return Error(std::string(refusal));
  return {};
}

}  // namespace

std::string sign(const json::object& claims, std::string_view key) {
  std::string input =
      encodeBase64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + encodeBase64Url(json::serialize(claims));
  std::string signature = hmacSha256(key, input);
  return input + "." + encodeBase64Url(signature);
}

std::pair<json::object, Error> verify(std::string_view token, std::string_view key, std::int64_t now) {
  auto firstDot = token.find('.');
  // With no first dot the second is npos too, so the one test below covers both no dot and a
  // single dot; the further find refuses a third.
  auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos)
    return {{}, Error("malformed token: not three parts separated by dots")};
  auto [header, headerErr] = decodeObject(token.substr(0, firstDot), "header");
  if (headerErr) return {{}, headerErr};
  // The algorithm is compared with the one supported name and never used to choose how to verify,
  // so a token can't pick its own check.
  const json::value* alg = header.if_contains("alg");
  if (!alg || !alg->is_string() || alg->get_string() != "HS256") return {{}, Error("token is not signed with HS256")};

  std::string signature;
  if (!decodeBase64Url(token.substr(secondDot + 1), signature) || signature.size() != digestSize)
    return {{}, Error("malformed token: its signature is not an HS256 one")};
  // Covers the encoded header, the dot and the encoded payload, the same text sign() hashed.
  // CRYPTO_memcmp takes a time that doesn't depend on where the bytes differ.
  std::string expected = hmacSha256(key, token.substr(0, secondDot));
  if (CRYPTO_memcmp(signature.data(), expected.data(), digestSize) != 0)
    return {{}, Error("token signature does not match the key")};

  auto [claims, claimsErr] = decodeObject(token.substr(firstDot + 1, secondDot - firstDot - 1), "payload");
  if (claimsErr) return {{}, claimsErr};
  // The leeway doesn't apply to "exp": with `now` at 1000, an expiry of 1000 has passed and 1001
  // is still good. A token without "exp" doesn't expire.
  if (const json::value* exp = claims.if_contains("exp")) {
    if (!exp->is_number()) return {{}, Error("malformed token: \"exp\" is not a number")};
    boost::system::error_code ec;
    double expiry = exp->to_number<double>(ec);
    if (ec || expiry <= static_cast<double>(now)) return {{}, Error("token has expired")};
  }
  if (auto err = notInFuture(claims, "nbf", now, "token is not valid yet")) return {{}, err};
  if (auto err = notInFuture(claims, "iat", now, "token was issued in the future")) return {{}, err};
  return {std::move(claims), {}};
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Digests of equal length stand for secrets of any length.
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  EVP_Digest(a.data(), a.size(), da, &na, EVP_sha256(), nullptr);
  EVP_Digest(b.data(), b.size(), db, &nb, EVP_sha256(), nullptr);
  // Both sizes start at 0, so a digest that was not produced makes the secrets unequal instead of
  // comparing unset bytes.
  return na == digestSize && nb == digestSize && CRYPTO_memcmp(da, db, digestSize) == 0;
}

std::pair<std::string, Error> randomKey(std::size_t bytes) {
  std::string key(bytes, '\0');
  // RAND_bytes returns 1 only on success; on anything else the buffer is dropped, so a key of
  // zeros can't be handed out.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(bytes)) != 1)
    return {{}, Error("the system's random generator failed")};
  return {std::move(key), {}};
}

// The system clock is used because token times count from the Unix epoch, which a steady clock
// knows nothing of.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace gripd::jwt
