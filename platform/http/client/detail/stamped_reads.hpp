#pragma once

// The response header's reads on a thread that stamps its receives
// (platform/io/receive_stamp.hpp). A long-poll's answer mostly comes in one
// segment with its header: the bytes of the body that the header's reads
// took carry the stamp of the read that brought them, the last one.

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>

#include "platform/io/receive_stamp.hpp"

namespace platform::http::detail {

// The socket as a stream for Beast's header read: each read takes what is
// there with its stamp, and waits for readiness only when nothing is.
class StampedReads {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // `stamp` gets the stamp of every read that takes bytes (kernel false
  // when the kernel gave none).
  StampedReads(boost::asio::ip::tcp::socket& socket, ReceiveStamp& stamp) : socket_(socket), stamp_(stamp) {}

  executor_type get_executor() { return socket_.get_executor(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Read{socket_, stamp_, *boost::asio::buffer_sequence_begin(buffers)}, token, socket_);
  }

 private:
  struct Read {
    Read(boost::asio::ip::tcp::socket& socket, ReceiveStamp& stamp, boost::asio::mutable_buffer into)
        : socket(socket), stamp(stamp), into(into) {}

    boost::asio::ip::tcp::socket& socket;
    ReceiveStamp& stamp;
    boost::asio::mutable_buffer into;
    bool waited = false;
    bool posted = false;
    Received got;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (posted) {
        self.complete(got.ec, got.n);
        return;
      }
      got = ec ? Received{0, ec, {}} : receive();
      if (got.ec == boost::asio::error::would_block) {
        waited = true;
        socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
        return;
      }
      if (waited) {
        self.complete(got.ec, got.n);
        return;
      }
      // A read that found its bytes at once completes through the executor,
      // never inside its own start, as the socket's own reads do.
      posted = true;
      boost::asio::post(std::move(self));
    }

    Received receive() {
      if (into.size() == 0) return Received{};
      Received taken = receiveNowStamped(socket.native_handle(), into);
      if (taken.n > 0) stamp = lastReceiveStamp();
      return taken;
    }
  };

  boost::asio::ip::tcp::socket& socket_;
  ReceiveStamp& stamp_;
};

}  // namespace platform::http::detail
