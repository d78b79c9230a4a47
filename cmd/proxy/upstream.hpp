#pragma once

#include <string_view>

#include "platform/http/client/client.hpp"
#include "platform/http/server.hpp"

namespace proxy {

inline constexpr std::string_view upstreamUrl = "http://localhost:7999/foo";

// The caller's own request with only the target replaced: method, Host,
// header fields and the streamed body go on unchanged, and the caller's going
// away cancels the exchange.
platform::http::ClientRequest upstreamRequest(platform::http::Request& incoming);

}  // namespace proxy
