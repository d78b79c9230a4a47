#pragma once

// Listening sockets, and the loop that accepts and serves their connections.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>
#include <utility>

#include "platform/core/error.hpp"
#include "platform/http/server/connection_limits.hpp"
#include "platform/http/server/router.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Opens a listening socket on "host:port" (":8080" for every interface).
[[nodiscard]] std::pair<tcp::acceptor, Error> listen(asio::io_context& io, std::string_view address);

// Accepts and serves connections until an accept fails in a way that is not
// temporary; returns that error.
asio::awaitable<Error> serve(tcp::acceptor& acceptor, const Router& router, ConnectionLimits limits = {});

// Listens on `address` and serves it on the calling thread; returns only with
// an error.
Error listenAndServe(std::string_view address, const Router& router);

}  // namespace platform::http
