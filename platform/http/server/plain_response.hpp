#pragma once

// A whole response of one line of plain text, as errors are told to callers.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "platform/http/server.hpp"

namespace platform::http {

// Sends `status` with `text` and a line feed as a text/plain body.
boost::asio::awaitable<void> writePlainText(ResponseWriter& w, int status, std::string_view text);

}  // namespace platform::http
