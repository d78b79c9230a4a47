#include "platform/http/client/connection_pool.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "platform/http/client/detail/idle_connections.hpp"

namespace platform::http {

namespace detail {

namespace {

// Whether an idle connection can carry a request: nothing is there to read.
// A close by the origin reads as an end, and bytes nobody asked for mean the
// connection is out of step; either way it is given up.
bool stillOpen(boost::asio::ip::tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

bool takeIdle(IdleConnections& idle, const std::string& origin, ClientConnection& conn) {
  auto found = idle.byOrigin.find(origin);
  if (found == idle.byOrigin.end()) return false;
  auto& connections = found->second;
  while (!connections.empty()) {
    IdleConnections::Idle entry = std::move(connections.back());
    connections.pop_back();
    if (stillOpen(entry.socket)) {
      conn.socket = std::move(entry.socket);
      conn.peer = entry.peer;
      return true;
    }
  }
  return false;
}

void putIdle(IdleConnections& idle, const std::string& origin, ClientConnection& conn) {
  auto& connections = idle.byOrigin[origin];
  if (connections.size() >= idle.limit) {
    closeSocket(conn.socket);
    return;
  }
  connections.push_back({std::move(conn.socket), conn.peer});
}

}  // namespace detail

ConnectionPool::ConnectionPool(std::size_t idlePerOrigin)
    : idle_(std::make_shared<detail::IdleConnections>(idlePerOrigin)) {}

ConnectionPool::~ConnectionPool() = default;

void ConnectionPool::clear() { idle_->byOrigin.clear(); }

}  // namespace platform::http
