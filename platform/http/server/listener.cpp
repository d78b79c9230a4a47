/*
 * Opens a listening TCP socket from a "host:port" text and turns each accepted caller into a
 * connection of its own. The socket comes back from listen, and serve loops over it, handing
 * sockets to serveConnection, which does not hold the loop up while a connection is served. Those
 * connections share one response header cache, made when serve starts. Accept errors that may pass
 * are retried with a growing pause; others end the loop, and with it listenAndServe.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>

#include "platform/core/log.hpp"
#include "platform/core/task.hpp"
#include "platform/http/server.hpp"
#include "platform/http/server/detail/connection.hpp"
#include "platform/http/server/detail/response_header_cache.hpp"

namespace platform::http {

using boost::system::error_code;
using detail::useTuple;

namespace {

// Connections taken from the backlog at once after an accept completes.
constexpr std::size_t kAcceptBurst = 32;

// Errors that leave the listening socket usable: descriptors or memory may be freed later, and an
// aborted connection concerns one caller only.
bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

}  // namespace

// The acceptor is fit for use only when the Error beside it is empty. The last colon splits the
// address, so "[::1]:8080" gives host "::1" and port 8080.
std::pair<tcp::acceptor, Error> listen(asio::io_context& io, std::string_view address) {
  tcp::acceptor acceptor(io);
  std::string text = "listen tcp " + std::string(address) + ": ";
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::move(acceptor), Error(text + "missing port in address")};
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  std::string_view portText = address.substr(colon + 1);
  // from_chars stops at the first character it cannot use, so "80x" parses as 80 and only the end
  // pointer gives it away.
  auto parsed = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (parsed.ec != std::errc() || parsed.ptr != portText.data() + portText.size() || port > 65535)
    return {std::move(acceptor), Error(text + "invalid port")};

  error_code ec;
  tcp::endpoint endpoint;
  // An empty host, as in ":8080", means every interface: IPv6 is tried first, IPv4 if no such
  // socket opens.
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    // Only literal addresses parse here, no names are looked up; "localhost" is therefore mapped
    // by hand, to IPv4 alone.
    auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return {std::move(acceptor), Error(text + "lookup " + host + ": " + ec.message())};
    endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
  }
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return {std::move(acceptor), Error(text + "socket: " + ec.message())};
  // Has to precede bind. Turned off, it lets the one IPv6 socket take IPv4 callers too.
  if (endpoint.protocol() == tcp::v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return {std::move(acceptor), Error(text + "bind: " + ec.message())};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {std::move(acceptor), Error(text + "listen: " + ec.message())};
  return {std::move(acceptor), Error()};
}

// Connections keep a pointer to the router, so it must outlive them, not just this coroutine.
asio::awaitable<Error> serve(tcp::acceptor& acceptor, const Router& router, ConnectionLimits limits) {
  auto headerCache = std::make_shared<detail::ResponseHeaderCache>();
  auto start = [&](tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    detail::serveConnection(std::move(socket), router, headerCache, limits);
  };
  error_code stillBlocking;
  // The burst below accepts synchronously: on a blocking socket an empty backlog would stall the
  // whole thread, so the burst is skipped if this fails.
  acceptor.non_blocking(true, stillBlocking);
  asio::steady_timer backoff(acceptor.get_executor());
  std::chrono::milliseconds wait{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(useTuple);
    if (ec) {
      if (!isTemporaryAcceptError(ec)) co_return Error("accept tcp: " + ec.message());
      // Pauses run 5, 10, 20 ms and so on to 640, then stay at 1000.
      wait = wait.count() == 0 ? std::chrono::milliseconds(5) : std::min(wait * 2, std::chrono::milliseconds(1000));
      std::string waitText = wait.count() < 1000 ? std::to_string(wait.count()) + "ms" : "1s";
      log::format("http: Accept error: %s; retrying in %s", Error(ec.message()), waitText);
      backoff.expires_after(wait);
      co_await backoff.async_wait(useTuple);
      continue;
    }
    wait = std::chrono::milliseconds(0);
    start(std::move(socket));
    // Whoever else waits in the backlog is taken now, up to a burst: one
    // accept per pass of the scheduler would leave a newcomer behind every
    // busy connection once for each caller ahead of it in the backlog, while
    // an unbounded burst would hold up the callers already served
    // (CLOSE=1 bench/instructions.sh). A failure is left to the next wait,
    // which reports it.
    for (std::size_t taken = 0; !stillBlocking && taken < kAcceptBurst; ++taken) {
      error_code drained;
      tcp::socket next = acceptor.accept(drained);
      if (drained) break;
      start(std::move(next));
    }
  }
}

Error listenAndServe(std::string_view address, const Router& router) {
  asio::io_context io(1);
  auto [acceptor, error] = listen(io, address);
  if (error) return error;
  Error result;
  asio::co_spawn(io, serve(acceptor, router), [&](std::exception_ptr failure, Error e) {
    result = failure ? Error("serving ended by an exception: " + exceptionText(failure)) : std::move(e);
    // Open connections run on the same context and would keep run() from returning.
    io.stop();
  });
  io.run();
  return result;
}

}  // namespace platform::http
