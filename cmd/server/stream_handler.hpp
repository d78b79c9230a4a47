#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/http/server.hpp"

// Answers every request with the hold instructions: keep the connection as a
// stream and subscribe it to the channel "test".
boost::asio::awaitable<void> streamHandler(platform::http::ResponseWriter& w, platform::http::Request& r);
