#pragma once

// A response that its handler handed over, so that it outlives the handler.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/server/connection_limits.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Router;
class ResponseWriter;

namespace detail {
// What a look at a socket that nothing is read from shows, without taking it.
enum class Peek { Data, Closed, Nothing };
Peek peek(tcp::socket& socket);
class ResponseHeaderCache;
}  // namespace detail

// A response that goes on without the server once its handler hands it over
// (ResponseWriter::detach): a stream held for hours then keeps its socket and
// what its owner keeps, not the connection's coroutine and its request,
// parser and writer. The owner sends the body itself, each piece framed for
// the response (ResponseWriter::frameChunk when chunked()), and ends it with
// complete() or abort(). Everything here runs on the socket's executor.
class DetachedResponse {
 public:
  explicit DetachedResponse(const asio::any_io_executor& executor) : socket_(executor) {}
  DetachedResponse(const DetachedResponse&) = delete;
  DetachedResponse& operator=(const DetachedResponse&) = delete;

  tcp::socket& socket() { return socket_; }
  bool chunked() const { return chunked_; }
  // The response carries no body at all (the answer to a HEAD request): the
  // owner sends nothing before complete().
  bool bodyless() const { return bodyless_; }

  // Sends what the socket takes of `bytes` without waiting: how much, or the
  // send's failure (a send that would block took 0 bytes and is no failure).
  std::pair<std::size_t, boost::system::error_code> sendNow(std::string_view bytes);
  // Runs `onClose` once when the caller closes the connection. Bytes that
  // arrive instead are the caller's next request and end the watch, as do
  // complete() and abort(). `onClose` must keep this response alive.
  template <typename OnClose>
  void watchClose(OnClose onClose);
  // Ends the body (its terminating chunk) and hands the connection back to
  // the server for the caller's next request, or closes it when the
  // response was the connection's last.
  void complete();
  // Closes the connection at once: a chunked body lacks its terminating
  // chunk, so the caller can tell a cut body from a whole one.
  void abort();

 private:
  friend class ResponseWriter;

  tcp::socket socket_;
  const Router* router_ = nullptr;
  std::shared_ptr<detail::ResponseHeaderCache> headerCache_;
  ConnectionLimits limits_;
  std::string buffered_;  // read past the request: the start of the next one
  bool chunked_ = false;
  bool bodyless_ = false;
  bool closeAfter_ = true;
};

template <typename OnClose>
void DetachedResponse::watchClose(OnClose onClose) {
  detail::Peek now = detail::peek(socket_);
  if (now == detail::Peek::Closed) asio::post(socket_.get_executor(), std::move(onClose));
  if (now != detail::Peek::Nothing) return;
  socket_.async_wait(tcp::socket::wait_read,
                     [this, onClose = std::move(onClose)](boost::system::error_code ec) mutable {
                       // Cancelled, or the socket handed back or closed by complete() or abort().
                       if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
                       if (ec || detail::peek(socket_) == detail::Peek::Closed) onClose();
                     });
}

}  // namespace platform::http
