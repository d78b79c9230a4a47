#pragma once

// What a ConnectionPool holds, and how an exchange takes a connection from it
// and gives one back.

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/client/detail/connection.hpp"

namespace platform::http::detail {

// Open connections that no exchange uses, by the "host:port" they lead to.
struct IdleConnections {
  struct Idle {
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint peer;
  };
  explicit IdleConnections(std::size_t limit) : limit(limit) {}
  std::size_t limit;  // for each origin
  std::unordered_map<std::string, std::vector<Idle>> byOrigin;
};

// Where a connection goes once its response's body has been read to the end.
struct PoolReturn {
  std::weak_ptr<IdleConnections> idle;
  std::string origin;
};

// Moves the most recently used open connection to `origin` into `conn`;
// false when there is none. The closed ones met on the way are dropped.
bool takeIdle(IdleConnections& idle, const std::string& origin, ClientConnection& conn);

// Keeps the connection's socket for the next exchange, or closes it when the
// origin has enough kept already. The connection is left without a socket,
// so that a late cancellation of the exchange that used it touches nothing.
void putIdle(IdleConnections& idle, const std::string& origin, ClientConnection& conn);

}  // namespace platform::http::detail
