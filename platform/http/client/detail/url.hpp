#pragma once

// The URLs the HTTP client sends to and the Location values it follows.

#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.hpp"

namespace platform::http::detail {

// What the client needs of an absolute URL.
struct Url {
  std::string scheme;    // lower case
  std::string host;      // without IPv6 brackets, for dialing
  std::string port;      // digits; empty when the URL names none
  std::string hostPort;  // the Host value: host and port as written, no user info
  std::string target;    // path (at least "/") and query
  std::string absolute;  // the URL without its fragment
};

// The parts of `text`, or why it is unusable.
[[nodiscard]] std::pair<Url, Error> parseUrl(std::string_view text);

// Resolves a Location value against the URL of the response that carried it.
[[nodiscard]] std::pair<std::string, Error> resolveReference(const std::string& base, std::string_view reference);

// The port to dial: 80 when the URL names none.
std::string_view portOrDefault(std::string_view port);

// "host:port", with brackets around an IPv6 address.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace platform::http::detail
