#pragma once

// The run token: a secret that the coordinator and its agents share, so that
// the coordinator takes joins and reports from its own agents only. A request
// carries an HMAC-SHA256 of its method, path and body under the token, never
// the token itself: a captured request gives a forger nothing to sign with,
// and a replayed one says only what its agent already said.

#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.hpp"
#include "platform/http/server/request.hpp"

namespace rig::cluster {

// Where an agent or the coordinator finds the token when no file is named.
inline constexpr const char* tokenVariable = "RIG_TOKEN";
// The request field that carries the signature, in lower-case hex.
inline constexpr std::string_view signatureField = "Rig-Signature";

// A new token: 32 random bytes in hex.
[[nodiscard]] std::pair<std::string, platform::Error> makeToken();

// The token from `file` when one is named (its first line), else from the
// environment; empty when neither has one. A token shorter than 16
// characters is refused: it could be guessed.
[[nodiscard]] std::pair<std::string, platform::Error> readToken(const std::string& file);

std::string sign(std::string_view token, std::string_view method, std::string_view path, std::string_view body);

// Whether `signature` is the request's, compared in constant time.
bool verify(std::string_view token, std::string_view method, std::string_view path, std::string_view body,
            std::string_view signature);

// Whether request `r`, whose body is `body`, carries the signature of the
// run with `token`, or the token itself as "Authorization: Bearer TOKEN"
// (what an operator's curl sends through a tunnel to fetch the report).
bool authorized(const platform::http::Request& r, std::string_view token, std::string_view body);

}  // namespace rig::cluster
