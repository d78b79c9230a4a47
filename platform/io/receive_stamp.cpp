#include "platform/io/receive_stamp.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/io/detail/receive.hpp"

namespace platform {

namespace {

thread_local bool stamped = false;
thread_local ReceiveStamp last;

// A stamp from before the last minute or from the future times no receive
// of now (one outside its exchange's time was seen on loopback, on a loaded
// machine): the read's own time stands then.
bool plausible(const timespec& stamp) {
  if (stamp.tv_sec == 0 && stamp.tv_nsec == 0) return false;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return stamp.tv_sec <= now.tv_sec && stamp.tv_sec >= now.tv_sec - 60 &&
         (stamp.tv_sec < now.tv_sec || stamp.tv_nsec <= now.tv_nsec);
}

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
      last.kernel = plausible(last.realtime);
    }
#endif
  }
  return got;
}

}  // namespace platform
