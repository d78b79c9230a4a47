#include "platform/io/receive_stamp.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/io/detail/receive.hpp"

namespace platform {

namespace {

thread_local bool stamped = false;
thread_local ReceiveStamp last;

}  // namespace

void stampReceivesOnThisThread() { stamped = true; }
bool receivesStampedOnThisThread() { return stamped; }
ReceiveStamp& lastReceiveStamp() { return last; }

void askReceiveStamps(int fd) {
#ifdef SO_TIMESTAMPNS
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
#else
  (void)fd;
#endif
}

Received receiveNowStamped(int fd, boost::asio::mutable_buffer buffer) {
  iovec piece{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  Received got = detail::receiveMessage(fd, message, control, sizeof control);
  last.kernel = false;
  last.fd = fd;
  if (got.ec) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
#ifdef TCP_CM_INQ
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
      int held;
      std::memcpy(&held, CMSG_DATA(c), sizeof held);
      got.left = held;
    }
#endif
#ifdef SCM_TIMESTAMPNS
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      std::memcpy(&last.realtime, CMSG_DATA(c), sizeof last.realtime);
      last.kernel = last.realtime.tv_sec != 0 || last.realtime.tv_nsec != 0;
    }
#endif
  }
  return got;
}

}  // namespace platform
