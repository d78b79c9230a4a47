#include "platform/io/socket.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/io/detail/receive.hpp"

#if PLATFORM_SOCKET_REACTOR_READ

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>

namespace platform {

namespace {

namespace asio = boost::asio;
namespace socket_ops = asio::detail::socket_ops;
using boost::system::error_code;

// The read as the event loop's reactor runs it: tried at once or when the
// socket becomes readable, then completed on the loop.
class ReadOp final : public asio::detail::reactor_op {
 public:
  // A read of a keep-alive connection takes the block its predecessor freed (bench/instructions.sh).
  using Allocator = asio::recycling_allocator<ReadOp>;

  static ReadOp* make(int fd, asio::mutable_buffer buffer, std::string_view endOfTurn, ReadHandler handler) {
    ReadOp* op = Allocator().allocate(1);
    return new (op) ReadOp(fd, buffer, endOfTurn, std::move(handler));
  }

 private:
  ReadOp(int fd, asio::mutable_buffer buffer, std::string_view endOfTurn, ReadHandler handler)
      : reactor_op(error_code(), &ReadOp::perform, &ReadOp::complete),
        fd_(fd),
        buffer_(buffer),
        endOfTurn_(endOfTurn),
        handler_(std::move(handler)) {}

  // `done_and_exhausted` tells the reactor not to try the next read before
  // the next readiness event.
  static status perform(asio::detail::reactor_op* base) {
    auto* op = static_cast<ReadOp*>(base);
    Received got = receiveNow(op->fd_, op->buffer_);
    if (got.ec == asio::error::would_block) return not_done;
    op->bytes_transferred_ = got.n;
    op->ec_ = got.ec;
    if (got.ec == asio::error::eof) return done_and_exhausted;
    if (got.ec) return done;
    std::string_view bytes(static_cast<const char*>(op->buffer_.data()), got.n);
    return got.left == 0 && bytes.ends_with(op->endOfTurn_) ? done_and_exhausted : done;
  }

  // The handler runs at once on the thread running the loop, as Asio runs
  // those of its own socket operations for handlers on the loop's executor.
  // `owner` is null when the loop is being destroyed: the handler then goes
  // without being called, as every pending operation's does.
  static void complete(void* owner, asio::detail::operation* base, const error_code&, std::size_t) {
    auto* op = static_cast<ReadOp*>(base);
    ReadHandler handler = std::move(op->handler_);
    error_code ec = op->ec_;
    std::size_t n = op->bytes_transferred_;
    op->~ReadOp();
    Allocator().deallocate(op, 1);
    if (owner) std::move(handler)(ec, n);
  }

  int fd_;
  asio::mutable_buffer buffer_;
  std::string_view endOfTurn_;
  ReadHandler handler_;
};

}  // namespace

Socket::Socket(asio::ip::tcp::socket&& socket)
    : asio::ip::tcp::socket(std::move(socket)),
      reactor_(asio::use_service<asio::detail::reactor>(asio::query(get_executor(), asio::execution::context))) {
  // Without the kernel's count of what is left, every read is tried first.
  reportQueuedBytes(*this);
}

void Socket::startRead(asio::mutable_buffer buffer, std::string_view endOfTurn, ReadHandler handler) {
  auto& impl = impl_.get_implementation();
  ReadOp* op = ReadOp::make(impl.socket_, buffer, endOfTurn, std::move(handler));
  // Asio makes a socket non-blocking on its first operation, which this may be.
  if ((impl.state_ & socket_ops::non_blocking) ||
      socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, op->ec_)) {
    reactor_.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
    return;
  }
  reactor_.post_immediate_completion(op, false);
}

}  // namespace platform

#else

namespace platform {

Socket::Socket(boost::asio::ip::tcp::socket&& socket) : boost::asio::ip::tcp::socket(std::move(socket)) {}

}  // namespace platform

#endif

namespace platform {

void reportQueuedBytes(boost::asio::ip::tcp::socket& socket) {
#ifdef TCP_INQ
  int on = 1;
  ::setsockopt(socket.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on);
#else
  (void)socket;
#endif
}

Received receiveNow(int fd, boost::asio::mutable_buffer buffer) {
  iovec piece{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
#ifdef TCP_CM_INQ
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  Received got = detail::receiveMessage(fd, message, control, sizeof control);
  if (got.ec) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
      int held;
      std::memcpy(&held, CMSG_DATA(c), sizeof held);
      got.left = held;
    }
  }
  return got;
#else
  return detail::receiveMessage(fd, message, nullptr, 0);
#endif
}

}  // namespace platform
