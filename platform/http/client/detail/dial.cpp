#include "platform/http/client/detail/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/core/deadline.hpp"
#include "platform/http/client/detail/url.hpp"
#include "platform/io/socket.hpp"

namespace platform::http::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One limit for the whole dial, lookup and addresses together, not for each attempt.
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
  // startDial has already bounded the port to 65535, so the narrowing cast loses nothing.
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

// What a dial keeps until the connection is open: the connect limit, the
// addresses to try and the first failure.
struct Dialing {
  explicit Dialing(ClientConnection& c)
      : conn(c), limit(c.socket.get_executor(), connectLimit, [&c] {
          c.timedOut = true;
          c.abort();
        }) {}

  ClientConnection& conn;
  Deadline limit;
  std::vector<tcp::endpoint> endpoints;
  std::size_t next = 0;
  Error first;
};

// Checks the port and, for a host written as an address, puts it in the
// dial's addresses; a name leaves them empty for a lookup.
Error startDial(Dialing& dialing, const std::string& host, std::string_view port) {
  port = portOrDefault(port);
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) {
    return Error("dial tcp: address " + joinHostPort(host, port) + ": invalid port");
  }
  if (auto endpoint = literalEndpoint(host, port)) dialing.endpoints.push_back(*endpoint);
  return Error();
}

// Looks `host` up and adds its addresses to the dial's; a failure goes to
// `error`.
asio::awaitable<void> lookup(const std::shared_ptr<ClientConnection>& conn, Dialing& dialing, const std::string& host,
                             const std::string& port, Error& error) {
  tcp::resolver resolver(conn->socket.get_executor());
  conn->resolver = &resolver;
  auto [ec, results] =
      co_await resolver.async_resolve(host, portOrDefault(port), tcp::resolver::numeric_service, deferredTuple);
  conn->resolver = nullptr;
  std::string prefix = "dial tcp: lookup " + host + ": ";
  if (conn->canceled) {
    error = Error::canceled();
  } else if (conn->timedOut) {
    error = Error(prefix + "i/o timeout");
  } else if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    error = Error(prefix + "no such host");
  } else if (ec) {
    error = Error(prefix + systemMessage(ec));
  } else {
    for (const auto& entry : results) dialing.endpoints.push_back(entry.endpoint());
  }
}

// The next address to connect to, with the socket opened for it; null when
// none is left or the dial has to stop, with the reason beside it.
[[nodiscard]] std::pair<const tcp::endpoint*, Error> nextAddress(Dialing& dialing, const std::string& host,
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

// After a connect to `endpoint` that ended with `ec`: true once connected. A
// failure that ends the dial comes back beside false; any other is kept as
// the first one, and the next address is tried.
[[nodiscard]] std::pair<bool, Error> connected(Dialing& dialing, const tcp::endpoint& endpoint, const error_code& ec) {
  ClientConnection& conn = dialing.conn;
  if (!ec) {
    conn.peer = endpoint;
    return {true, Error()};
  }
  Error error;
  if (conn.canceled)
    error = Error::canceled();
  else if (conn.timedOut)
    error = Error("dial tcp " + endpointText(endpoint) + ": i/o timeout");
  else if (!dialing.first)
    dialing.first = Error("dial tcp " + endpointText(endpoint) + ": connect: " + systemMessage(ec));
  closeSocket(conn.socket);
  return {false, error};
}

}  // namespace

asio::awaitable<void> dial(const std::shared_ptr<ClientConnection>& conn, const std::string& host,
                           const std::string& port, Error& error) {
  Dialing dialing(*conn);
  error = startDial(dialing, host, port);
  if (!error && dialing.endpoints.empty()) co_await lookup(conn, dialing, host, port, error);
  for (bool open = false; !error && !open;) {
    const tcp::endpoint* endpoint = nullptr;
    std::tie(endpoint, error) = nextAddress(dialing, host, port);
    if (endpoint == nullptr) break;
    auto [connectError] = co_await conn->socket.async_connect(*endpoint, deferredTuple);
    std::tie(open, error) = connected(dialing, *endpoint, connectError);
  }
}

}  // namespace platform::http::detail
