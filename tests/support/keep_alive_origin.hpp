#pragma once

// An HTTP origin for tests of connection reuse, on 127.0.0.1 and a port of
// the system's choosing: it serves any number of requests on a connection,
// each as a script says, and counts connections and requests. Requests carry
// no body.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class KeepAliveOrigin {
 public:
  // What the origin does with one request: the bytes it sends back (none is
  // allowed), then whether it closes the connection.
  struct Turn {
    std::string bytes;
    bool close = false;
  };
  // Runs on the origin's thread with the request's header and its number,
  // counted from 0 over all connections.
  using Script = std::function<Turn(const std::string& head, int number)>;

  explicit KeepAliveOrigin(Script script)
      : script_(std::move(script)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~KeepAliveOrigin() {
    io_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // Connections the origin has closed itself.
  int closed() const { return closed_; }

 private:
  static constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(tuple);
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string received;
    char buffer[4096];
    for (;;) {
      auto end = received.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
        if (ec) co_return;
        received.append(buffer, n);
        continue;
      }
      std::string head = received.substr(0, end + 4);
      received.erase(0, end + 4);
      Turn turn = script_(head, requests_++);
      if (!turn.bytes.empty()) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(turn.bytes), tuple);
        if (ec) co_return;
      }
      if (turn.close) {
        boost::system::error_code ignored;
        socket.close(ignored);
        ++closed_;
        co_return;
      }
    }
  }

  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> connections_ = 0, requests_ = 0, closed_ = 0;
};

}  // namespace testsupport
