/*
 * Makes and reads the secret a run shares, and signs and checks requests with it. Both ends build
 * a signature through the same sign(), so the method, path and body given to verify() must be byte
 * for byte those that were signed. makeToken() and readToken() return an empty token beside any
 * error.
 */
#include "rig/cluster/token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <fstream>

namespace rig::cluster {

namespace {

constexpr std::size_t shortestToken = 16;

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

// What is signed: the three parts, each after its length, so that no two
// different requests sign the same bytes.
std::string signedText(std::string_view method, std::string_view path, std::string_view body) {
  std::string text;
  // GET, /clock and an empty body give "3:GET6:/clock0:".
  for (std::string_view part : {method, path, body}) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
  }
  return text;
}

}  // namespace

std::pair<std::string, platform::Error> makeToken() {
  std::array<unsigned char, 32> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return {"", platform::Error("no random bytes for a run token")};
  }
  return {hex(bytes.data(), bytes.size()), platform::Error()};
}

std::pair<std::string, platform::Error> readToken(const std::string& file) {
  std::string token;
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in) return {"", platform::Error("cannot read the run token file " + file)};
    std::getline(in, token);
    // getline leaves the carriage return of a CRLF file, which would make this token differ from
    // the same one taken from the environment.
    if (!token.empty() && token.back() == '\r') token.pop_back();
  } else if (const char* value = std::getenv(tokenVariable)) {
    token = value;
  }
  // No token at all passes here without an error, so a caller that needs one must check for empty
  // itself.
  if (!token.empty() && token.size() < shortestToken) {
    return {"", platform::Error("the run token is shorter than " + std::to_string(shortestToken) + " characters")};
  }
  return {token, platform::Error()};
}

std::string sign(std::string_view token, std::string_view method, std::string_view path, std::string_view body) {
  std::string text = signedText(method, path, body);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &size);
  return hex(digest, size);
}

bool verify(std::string_view token, std::string_view method, std::string_view path, std::string_view body,
            std::string_view signature) {
  std::string expected = sign(token, method, path, body);
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; a SHA-256 signature has 64 hex characters.
  return signature.size() == expected.size() && CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

bool authorized(const platform::http::Request& r, std::string_view token, std::string_view body) {
  // An empty token would otherwise equal an empty bearer value.
  if (token.empty()) return false;
  // A signature field decides alone: when it is wrong, the bearer token is not tried.
  if (r.header.has(signatureField)) return verify(token, r.method, r.target, body, r.header.get(signatureField));
  std::string_view bearer = r.header.get("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (!bearer.starts_with(scheme)) return false;
  bearer.remove_prefix(scheme.size());
  return bearer.size() == token.size() && CRYPTO_memcmp(bearer.data(), token.data(), token.size()) == 0;
}

}  // namespace rig::cluster
