#include "dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <tuple>

#include "url.hpp"
#include "platform/io/socket.hpp"

namespace platform::http::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto connectLimit = std::chrono::seconds(30);
constexpr int keepAliveSeconds = 30;

void tuneSocket(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  int seconds = keepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  reportQueuedBytes(socket);
}

// The address of a host written as one, with the port; none for a name,
// which needs a lookup.
std::optional<tcp::endpoint> literalEndpoint(const std::string& host, std::string_view port) {
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(std::stoul(std::string(port))));
}

// Opens and tunes the socket for `endpoint`.
Error openSocket(tcp::socket& socket, const tcp::endpoint& endpoint) {
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) return Error("dial tcp " + endpointText(endpoint) + ": socket: " + systemMessage(ec));
  tuneSocket(socket);
  return Error();
}

}  // namespace

Dialing::Dialing(ClientConnection& c)
    : conn(c), limit(c.socket.get_executor(), connectLimit, [&c] {
        c.timedOut = true;
        c.abort();
      }) {}

std::pair<std::unique_ptr<Dialing>, Error> startDial(ClientConnection& conn, const std::string& host,
                                                     std::string_view port) {
  port = portOrDefault(port);
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) {
    return {nullptr, Error("dial tcp: address " + joinHostPort(host, port) + ": invalid port")};
  }
  auto dialing = std::make_unique<Dialing>(conn);
  if (auto endpoint = literalEndpoint(host, port)) dialing->endpoints.push_back(*endpoint);
  return {std::move(dialing), Error()};
}

asio::awaitable<Error> lookup(const std::shared_ptr<ClientConnection>& conn, Dialing& dialing,
                              const std::string& host, std::string_view port) {
  tcp::resolver resolver(conn->socket.get_executor());
  conn->resolver = &resolver;
  auto [ec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, deferredTuple);
  conn->resolver = nullptr;
  if (conn->canceled) co_return Error::canceled();
  std::string prefix = "dial tcp: lookup " + host + ": ";
  if (conn->timedOut) co_return Error(prefix + "i/o timeout");
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    co_return Error(prefix + "no such host");
  }
  if (ec) co_return Error(prefix + systemMessage(ec));
  for (const auto& entry : results) dialing.endpoints.push_back(entry.endpoint());
  co_return Error();
}

std::pair<const tcp::endpoint*, Error> nextAddress(Dialing& dialing, const std::string& host,
                                                   std::string_view port) {
  ClientConnection& conn = dialing.conn;
  while (dialing.next < dialing.endpoints.size()) {
    if (conn.canceled) return {nullptr, Error::canceled()};
    if (conn.timedOut) break;
    const tcp::endpoint& endpoint = dialing.endpoints[dialing.next++];
    Error failed = openSocket(conn.socket, endpoint);
    if (!failed) return {&endpoint, Error()};
    if (!dialing.first) dialing.first = std::move(failed);
  }
  if (conn.timedOut) return {nullptr, Error("dial tcp " + joinHostPort(host, portOrDefault(port)) + ": i/o timeout")};
  return {nullptr, dialing.first};
}

std::pair<bool, Error> connected(Dialing& dialing, const tcp::endpoint& endpoint, const error_code& ec) {
  ClientConnection& conn = dialing.conn;
  if (!ec) {
    conn.peer = endpoint;
    return {true, Error()};
  }
  Error error;
  if (conn.canceled) error = Error::canceled();
  else if (conn.timedOut) error = Error("dial tcp " + endpointText(endpoint) + ": i/o timeout");
  else if (!dialing.first) dialing.first = Error("dial tcp " + endpointText(endpoint) + ": connect: " + systemMessage(ec));
  closeSocket(conn.socket);
  return {false, error};
}

asio::awaitable<void> dial(const std::shared_ptr<ClientConnection>& conn, const std::string& host,
                           const std::string& port, Error& error) {
  std::unique_ptr<Dialing> dialing;
  std::tie(dialing, error) = startDial(*conn, host, port);
  if (!error && dialing->endpoints.empty()) error = co_await lookup(conn, *dialing, host, portOrDefault(port));
  for (bool open = false; !error && !open;) {
    const tcp::endpoint* endpoint = nullptr;
    std::tie(endpoint, error) = nextAddress(*dialing, host, port);
    if (endpoint == nullptr) break;
    auto [connectError] = co_await conn->socket.async_connect(*endpoint, deferredTuple);
    std::tie(open, error) = connected(*dialing, *endpoint, connectError);
  }
}

}  // namespace platform::http::detail
