#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/io/socket.hpp"

using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::string_view kEndOfHeader = "\r\n\r\n";

struct Read {
  error_code ec;
  std::string bytes;
};

// A connection from a plain socket (the peer) to a Socket on one loop.
class SocketRead : public ::testing::Test {
 protected:
  SocketRead() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), peer_(io_) {
    peer_.connect(acceptor_.local_endpoint());
    socket_.emplace(acceptor_.accept());
  }

  void send(std::string_view bytes) { asio::write(peer_, asio::buffer(bytes)); }
  void closePeer() { peer_.close(); }
  void resetPeer() {
    peer_.set_option(asio::socket_base::linger(true, 0));
    peer_.close();
  }

  // Lets the loop take in the socket's readiness while no read waits, as it
  // does while a server is busy with other connections: once the kernel
  // reports the socket readable, one turn of the loop collects the event.
  void letTheLoopRun() {
    pollfd ready{socket_->native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the socket never became readable";
    io_.restart();
    io_.poll();
  }

  // Starts a read; `then` runs once the loop has done all it can with it
  // without waiting, so that the read waits for what `then` does.
  std::optional<Read> read(const std::function<void()>& then = [] {}) {
    std::optional<Read> result;
    socket_->asyncReadSome(asio::buffer(buffer_), kEndOfHeader, [&](error_code ec, std::size_t n) {
      result = Read{ec, std::string(buffer_.data(), n)};
    });
    io_.restart();
    io_.poll();
    then();
    auto limit = std::chrono::steady_clock::now() + 60s;
    while (!result && std::chrono::steady_clock::now() < limit) {
      io_.restart();
      io_.run_one_for(1s);
    }
    return result;
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  tcp::socket peer_;
  std::optional<platform::Socket> socket_;
  std::array<char, 256> buffer_{};
};

TEST_F(SocketRead, ACloseThatCameWithTheEndOfATurnEndsTheNextRead) {
  send("GET / HTTP/1.1\r\n\r\n");
  peer_.shutdown(tcp::socket::shutdown_send);
  letTheLoopRun();
  auto first = read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "GET / HTTP/1.1\r\n\r\n");
  auto second = read();
  ASSERT_TRUE(second) << "the read after the last bytes never ended";
  EXPECT_EQ(second->ec, asio::error::eof);
}

TEST_F(SocketRead, AResetAfterPartOfATurnEndsTheNextRead) {
  send("GET / HT");
  resetPeer();
  letTheLoopRun();
  auto first = read();
  ASSERT_TRUE(first);
  if (!first->ec) {
    EXPECT_EQ(first->bytes, "GET / HT");
    auto second = read();
    ASSERT_TRUE(second) << "the read after the last bytes never ended";
    EXPECT_TRUE(second->ec);
  }
}

// After a whole turn the next read waits for the readiness event: what the
// peer sends later, and its close after that, still arrive.
TEST_F(SocketRead, AfterATurnLaterBytesAndTheCloseArrive) {
  send("GET / HTTP/1.1\r\n\r\n");
  letTheLoopRun();
  ASSERT_TRUE(read());
  auto second = read([&] { send("GET /next HTTP/1.1\r\n\r\n"); });
  ASSERT_TRUE(second) << "bytes sent later were never read";
  EXPECT_EQ(second->bytes, "GET /next HTTP/1.1\r\n\r\n");
  auto third = read([&] { closePeer(); });
  ASSERT_TRUE(third) << "a close after the turn was never seen";
  EXPECT_EQ(third->ec, asio::error::eof);
}

}  // namespace
