#pragma once

// The one recvmsg step that both socket readers take: the plain one and the
// one that asks for the kernel's receive stamps. Each then reads its own
// control messages.

#include <sys/socket.h>

#include <boost/asio/error.hpp>

#include <cerrno>
#include <cstddef>

#include "platform/io/socket.hpp"

namespace platform::detail {

// Receives what is there without waiting into `message`, whose buffers and
// control space (`control`, `controlSize` bytes; null for none) are the
// caller's: retried on EINTR, "nothing yet" as would_block, the peer's close
// as eof.
inline Received receiveMessage(int fd, msghdr& message, void* control, std::size_t controlSize) {
  ssize_t n;
  do {
    message.msg_control = control;
    message.msg_controllen = controlSize;
    n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  Received got;
  if (n < 0) {
    got.ec = errno == EAGAIN || errno == EWOULDBLOCK
                 ? boost::asio::error::would_block
                 : boost::system::error_code(errno, boost::system::system_category());
  } else if (n == 0) {
    got.ec = boost::asio::error::eof;
  } else {
    got.n = static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace platform::detail
