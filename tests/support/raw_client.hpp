#pragma once

// A blocking TCP client for tests: sends raw bytes and reads raw bytes, so
// that tests see exactly what went over the wire. Reads give up after a few
// seconds so that a fault fails the test instead of hanging it.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class RawConnection {
 public:
  explicit RawConnection(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval timeout{60, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Reads until `terminator` has arrived (counting from `from` bytes of what
  // was read before), the peer closes, or the read times out.
  std::string readUntil(std::string_view terminator) {
    while (received_.find(terminator) == std::string::npos) {
      if (!readSome()) break;
    }
    std::size_t end = received_.find(terminator);
    std::size_t take = end == std::string::npos ? received_.size() : end + terminator.size();
    std::string out = received_.substr(0, take);
    received_.erase(0, take);
    return out;
  }

  // Reads until the peer closes the connection (or the read times out).
  std::string readAll() {
    while (readSome()) {
    }
    return std::exchange(received_, std::string());
  }

  // Whether the peer has closed the connection (waits up to the timeout).
  bool closedByPeer() {
    char byte;
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
    if (n > 0) received_ += byte;
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  void close() { socket_.close(); }
  tcp::socket& socket() { return socket_; }

 private:
  bool readSome() {
    char buffer[8192];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer), ec);
    received_.append(buffer, n);
    return !ec;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string received_;
};

// Waits until something accepts connections on the port (up to `limit`).
inline bool waitForPort(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testsupport
