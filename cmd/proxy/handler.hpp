#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/http/server.hpp"

namespace proxy {

// Sends the request upstream and relays the response body to the caller line by
// line, each line flushed on its own as soon as it has arrived.
boost::asio::awaitable<void> handler(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace proxy
