#pragma once

// Watching the caller's connection for its close while a handler runs, for
// the handlers that ask (Request::watchClose).

#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

#include "platform/core/cancel.hpp"
#include "platform/io/socket.hpp"

namespace platform::http::detail {

// Fires a signal when the caller closes its connection. Bytes that arrive
// instead belong to the next request and end the watch without firing. A
// peek at the socket settles most cases at once, so that a short exchange
// costs no waiting operation.
class CloseWatch {
 public:
  // `buffer`: the connection's read buffer, released while the watch waits
  // when nothing is left in it.
  CloseWatch(Socket& socket, boost::beast::flat_buffer& buffer, Cancel closed)
      : socket_(socket), buffer_(buffer), closed_(std::move(closed)) {}

  // A handler asked: the watch starts now when the request's body has been
  // read, otherwise as soon as it has.
  void want();
  // The request's body has been read whole: what the caller sends next
  // belongs to its next request.
  void bodyRead();
  // The handler returned: the watch ends, and the next request starts
  // without one.
  void reset();

 private:
  void start();

  Socket& socket_;
  boost::beast::flat_buffer& buffer_;
  Cancel closed_;
  bool wanted_ = false;
  bool bodyRead_ = false;
  std::shared_ptr<bool> active_;  // set while the socket's readiness is awaited
};

}  // namespace platform::http::detail
