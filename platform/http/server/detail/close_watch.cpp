#include "platform/http/server/detail/close_watch.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "platform/http/server.hpp"

namespace platform::http {

namespace detail {

Peek peek(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peek::Data;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peek::Nothing;
  return Peek::Closed;
}

void CloseWatch::want() {
  if (wanted_) return;
  wanted_ = true;
  if (bodyRead_) start();
}

void CloseWatch::bodyRead() {
  if (bodyRead_) return;
  bodyRead_ = true;
  if (wanted_) start();
}

void CloseWatch::start() {
  if (active_) return;
  Peek now = peek(socket_);
  if (now == Peek::Closed) closed_.fire();
  if (now != Peek::Nothing) return;
  // A handler that watches for the close may hold its caller for hours,
  // during which nothing is read: an empty read buffer need not stay (half a
  // kilobyte of each of many thousands of held streams).
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  auto active = std::make_shared<bool>(true);
  active_ = active;
  socket_.async_wait(tcp::socket::wait_read,
                     [active, closed = closed_, &socket = socket_](boost::system::error_code ec) mutable {
                       if (!*active || ec == asio::error::operation_aborted) return;
                       *active = false;
                       if (ec || peek(socket) == Peek::Closed) closed.fire();
                     });
}

void CloseWatch::reset() {
  wanted_ = false;
  bodyRead_ = false;
  if (!active_) return;
  if (*active_) {
    *active_ = false;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  active_.reset();
}

}  // namespace detail

void Request::watchClose() {
  if (closeWatch_) closeWatch_->want();
}

}  // namespace platform::http
