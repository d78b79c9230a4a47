#pragma once

// A TCP socket that reads the way an event loop built on readiness does.
// Asio tries a receive at the start of every read and waits for the socket's
// readiness event only when that fails. On a connection whose peer sends its
// next request only after it has the response, that first try fails almost
// every time: one wasted system call for each request, which on a virtual
// machine costs about a tenth of the whole request.
//
// Here a read that ends the peer's turn (its bytes end with what the caller
// names, say the blank line closing a request header) and leaves nothing behind
// in the kernel's queue lets the next read wait for the readiness event first.
// The kernel reports with each read what it still holds, counting an end of
// stream as something, so a close that came with the last bytes is not missed.
// A reset that came with them is found by the response the caller sends
// next, which is why only the end of a turn counts.
//
// That read drives Asio's reactor through its internals, so it is built only
// where it was tested: Linux with TCP_INQ, the epoll reactor as the loop's
// backend, and the Asio versions below (1.26 and 1.28: Boost 1.81 and 1.83).
// Everywhere else, and with PLATFORM_PLAIN_SOCKET_READ (the CMake option
// PLAIN_SOCKET_READ), reads are plain async_read_some calls.

// Asio's public headers first: its internals expect the configuration they set.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/version.hpp>

#include <netinet/tcp.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#if defined(__linux__) && defined(TCP_INQ) && defined(TCP_CM_INQ) && defined(BOOST_ASIO_HAS_EPOLL) &&               \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && BOOST_ASIO_VERSION >= 102600 && BOOST_ASIO_VERSION <= 102899 && \
    !defined(PLATFORM_PLAIN_SOCKET_READ)
#define PLATFORM_SOCKET_REACTOR_READ 1
#include <boost/asio/detail/reactor.hpp>
#else
#define PLATFORM_SOCKET_REACTOR_READ 0
#endif

namespace platform {

// Has the kernel report, with each receiveNow, what the socket still holds
// (where it can: Linux's TCP_INQ).
void reportQueuedBytes(boost::asio::ip::tcp::socket& socket);

struct Received {
  std::size_t n = 0;
  boost::system::error_code ec;  // would_block when nothing was there; eof at the end of the stream
  std::optional<int> left;       // what the kernel still holds, an end of stream counting as 1, when it says
};

// Receives what is there into `buffer` without waiting.
Received receiveNow(int fd, boost::asio::mutable_buffer buffer);

using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

class Socket : public boost::asio::ip::tcp::socket {
 public:
  explicit Socket(boost::asio::ip::tcp::socket&& socket);

  // Reads at least one byte into `buffer`, which must not be empty.
  // `endOfTurn` must outlive the read. The handler is called on the thread
  // that runs the socket's loop, which must be the handler's own executor.
  template <typename Token>
  auto asyncReadSome(boost::asio::mutable_buffer buffer, std::string_view endOfTurn, Token&& token) {
#if PLATFORM_SOCKET_REACTOR_READ
    auto initiation = [this](ReadHandler handler, boost::asio::mutable_buffer into, std::string_view end) {
      startRead(into, end, std::move(handler));
    };
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(initiation, token, buffer,
                                                                                            endOfTurn);
#else
    (void)endOfTurn;
    return async_read_some(buffer, std::forward<Token>(token));
#endif
  }

#if PLATFORM_SOCKET_REACTOR_READ
 private:
  void startRead(boost::asio::mutable_buffer buffer, std::string_view endOfTurn, ReadHandler handler);

  boost::asio::detail::reactor& reactor_;
#endif
};

}  // namespace platform
