#pragma once

// JSON Web Tokens in the one form GRIP uses: the compact serialisation,
// signed with HMAC-SHA256 under a key shared by both ends. The cryptography
// is OpenSSL's; this file only frames it.

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.hpp"

namespace gripd::jwt {

// header.payload.signature for the claims, with {"alg":"HS256","typ":"JWT"}.
std::string sign(const boost::json::object& claims, std::string_view key);

// Seconds a publisher's clock may run ahead of ours before a token's "nbf"
// or "iat" counts as in the future: clocks set by NTP differ by far less.
inline constexpr std::int64_t clockLeeway = 5;

// The claims of a token whose signature `key` made, with an "exp" (seconds
// since the epoch), when there is one, still ahead of `now`, and an "nbf" and
// an "iat", when there are, not after now + clockLeeway. Any other
// algorithm, "none" included, is refused.
[[nodiscard]] std::pair<boost::json::object, platform::Error> verify(std::string_view token, std::string_view key,
                                                                     std::int64_t now);

// Whether two secrets are equal, in a time that tells nothing of where they
// differ or of their lengths.
bool sameSecret(std::string_view a, std::string_view b);

// `bytes` random bytes from the system's generator, for a key nobody chose.
[[nodiscard]] std::pair<std::string, platform::Error> randomKey(std::size_t bytes);

// Seconds since the epoch, as "exp" counts them.
std::int64_t now();

}  // namespace gripd::jwt
