#pragma once

// One accepted connection of the server: what its requests, their bodies and
// their responses share.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <string>

#include "platform/core/cancel.hpp"
#include "platform/core/deadline.hpp"
#include "platform/http/server.hpp"
#include "platform/http/server/detail/close_watch.hpp"
#include "platform/http/server/detail/response_header_cache.hpp"
#include "platform/io/socket.hpp"

namespace platform::http::detail {

// "connection from ADDRESS:PORT", for the log line of a connection's task.
std::string describeConnection(const tcp::endpoint& peer);

// Completion token of the server's awaited operations: errors come back as
// values, never as exceptions.
inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

struct Connection {
  Connection(tcp::socket s, const Router& r, std::shared_ptr<ResponseHeaderCache> h, ConnectionLimits l)
      : socket(std::move(s)), router(&r), headerCache(std::move(h)), limits(l) {}

  Socket socket;
  const Router* router;
  boost::beast::flat_buffer buffer;
  std::shared_ptr<ResponseHeaderCache> headerCache;
  ConnectionLimits limits;
  std::string out;  // serialised header and chunk framing, reused across responses
  // Fires when the caller closes the connection; every request of the
  // connection carries it, so that a request does not make a signal of its own.
  Cancel closed;
  CloseWatch closeWatch{socket, buffer, closed};
  // Set while a new connection's first header is awaited before its
  // coroutine starts: the header's limit counts from then.
  Deadline::Clock::time_point headerWaitBegan{};
};

// A parked exchange (ParkedExchange): the connection, on the heap so that
// its close watch keeps pointing at it, the request, and once resumed the
// handler that serves the rest.
struct ParkedState {
  ParkedState(std::unique_ptr<Connection> c, Request&& r) : connection(std::move(c)), request(std::move(r)) {}

  std::unique_ptr<Connection> connection;
  Request request;
  Handler rest;
};

// Serves the connection's requests one after another, in a coroutine of
// its own, until it closes or its socket is handed on; with `parked`, its
// resumed exchange first.
void spawnRequests(std::unique_ptr<Connection> c, std::unique_ptr<ParkedState> parked = nullptr);

}  // namespace platform::http::detail
