#pragma once

// A request that came in, sent on to another server.

#include <string>

#include "platform/http/client/client.hpp"
#include "platform/http/server.hpp"

namespace platform::http {

// The caller's request with its target replaced by `url`: method, Host and
// header fields go on as they came, the body is streamed upstream while it is
// read, with its framing derived anew, and the caller's going away cancels
// the exchange (the watch on the caller's connection starts here).
ClientRequest forwardedRequest(Request& incoming, std::string url);

}  // namespace platform::http
