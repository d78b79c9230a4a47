#pragma once

// The HTTP/1.0 and HTTP/1.1 server: one coroutine per accepted connection,
// requests of one connection served in order, persistent connections, no time
// limits. Handlers get the request and a response writer with an explicit flush.
//
// This is what handlers and the programs that run them use; how the server
// does its work lives in the files named after each step (server_connection,
// request_parser, request_body, close_watch, response_writer,
// response_header_cache, listener).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "body.hpp"
#include "cancel.hpp"
#include "error.hpp"
#include "headers.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Router;

namespace detail {
// What a look at a socket that nothing is read from shows, without taking it.
enum class Peek { Data, Closed, Nothing };
Peek peek(tcp::socket& socket);
struct Connection;
class CloseWatch;
class ResponseHeaderCache;
// The connection loop, which alone makes responses and completes them.
// `buffered`: bytes of the caller's already read, the start of its next request.
asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router,
                                      std::shared_ptr<ResponseHeaderCache> headerCache, std::string buffered = {});
}  // namespace detail

struct Request {
  Request() = default;
  // A request on a connection whose close `closed` signals once `watch` runs.
  Request(Cancel closed, detail::CloseWatch& watch) : cancel(std::move(closed)), closeWatch_(&watch) {}

  std::string method;
  std::string target;      // as it stood on the request line
  std::string path;        // the target's path, percent-decoded
  std::string rawQuery;    // the text after "?", without it
  int version = 11;        // 10 or 11
  HeaderSet header;        // every field but Host and Transfer-Encoding
  std::string host;        // the Host value; empty when the caller sent none
  bool chunked = false;    // the body comes in chunked coding
  std::int64_t contentLength = 0;  // the declared length; 0 for none, -1 when chunked
  bool close = false;      // the caller asked for its connection to be closed after this request
  Body* body = nullptr;    // never null while a handler runs
  Cancel cancel;           // fires when the caller's connection closes, once watchClose() was called

  // Starts watching the caller's connection so that `cancel` fires when the
  // caller closes it. Watching costs a waiting operation on the socket, and
  // most exchanges never need it, so only a handler that does asks. Bytes
  // that follow the body belong to the next request: the watch begins once
  // the body has been read, and ends when the handler returns.
  void watchClose();

 private:
  detail::CloseWatch* closeWatch_ = nullptr;
};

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
  std::string buffered_;  // read past the request: the start of the next one
  bool chunked_ = false;
  bool bodyless_ = false;
  bool closeAfter_ = true;
};

// The response to one request. Nothing leaves before the first flush, which
// sends status and header; each later flush sends what was written since as
// one chunk (towards HTTP/1.0: plain bytes, closing the connection at the end).
// A response never flushed leaves whole, with its Content-Length.
class ResponseWriter {
 public:
  HeaderSet& header() { return header_; }
  // The first status set counts; 200 when none is set. A non-empty `reason`
  // stands in the status line instead of the standard phrase.
  void writeHeader(int status, std::string_view reason = {});
  asio::awaitable<Error> write(std::string_view bytes);
  asio::awaitable<Error> flush();
  // Gives the response up: nothing more is sent and the connection closes
  // once the handler returns, so that a chunked response lacks its
  // terminating chunk and the caller can tell a cut body from a whole one. A
  // write or flush in progress (to a caller that stopped reading) fails at
  // once, so another task can cut a stalled caller off.
  void abort();

  // Body bytes framed once and sent through many responses, as a publication
  // to many held streams: frameChunk(bytes) for a response that chunked()
  // (known once the header has been flushed), the bytes as they are for one
  // that is not.
  static std::string frameChunk(std::string_view bytes);
  bool chunked() const { return chunked_; }
  // Hands the connection over to `into` once everything written has been
  // flushed: the handler then returns at once, and the server forgets the
  // connection until `into` completes the response.
  Error detach(DetachedResponse& into);

 private:
  friend asio::awaitable<void> detail::serveConnection(tcp::socket, const Router&,
                                                       std::shared_ptr<detail::ResponseHeaderCache>, std::string);

  ResponseWriter(detail::Connection& connection, const Request& request);

  // Completes the response after the handler returned. A response never
  // flushed leaves at once when the socket takes it whole: true then, with
  // the error of the send. Otherwise finish() does the rest, which spares
  // most requests a coroutine frame.
  std::pair<bool, Error> finishAtOnce();
  asio::awaitable<Error> finish();
  // Whether the connection can carry another request after this response.
  bool reusable() const { return !failed_ && !closeAfter_; }
  bool detached() const { return detached_; }

  bool bodyAllowed() const;
  void appendHeader(std::string& out, bool final);
  // Header, body and the line break that ends a chunk, as one write.
  using Pieces = std::array<asio::const_buffer, 3>;
  static Pieces framed(std::string_view header, std::string_view body, bool chunk);
  // Sends what the socket takes at once; what it did not take stays in `pieces`.
  Error sendNow(Pieces& pieces);
  asio::awaitable<Error> sendRest(Pieces pieces);
  // Sends the whole of `pieces`, waiting only when the socket would block.
  asio::awaitable<Error> sendAll(Pieces pieces);
  // The error of a failed send, marking the response as failed.
  Error failure(const boost::system::error_code& ec);

  detail::Connection& connection_;
  HeaderSet header_;
  int status_ = 0;
  std::string reason_;
  bool headRequest_;
  int version_;
  bool headerSent_ = false;
  bool chunked_ = false;
  bool closeAfter_;
  bool requestBody_;  // the request came with a body, which the handler may have left unread
  bool failed_ = false;
  bool detached_ = false;
  std::string pending_;
  Pieces unsent_{};  // what the socket did not take of a response sent whole
};

template <typename OnClose>
void DetachedResponse::watchClose(OnClose onClose) {
  detail::Peek now = detail::peek(socket_);
  if (now == detail::Peek::Closed) asio::post(socket_.get_executor(), std::move(onClose));
  if (now != detail::Peek::Nothing) return;
  socket_.async_wait(tcp::socket::wait_read, [this, onClose = std::move(onClose)](boost::system::error_code ec) mutable {
    // Cancelled, or the socket handed back or closed by complete() or abort().
    if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
    if (ec || detail::peek(socket_) == detail::Peek::Closed) onClose();
  });
}

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

// Exact-path routes on the percent-decoded path; an unclean path is redirected
// (301) to its clean form, anything else gets 404.
class Router {
 public:
  void handle(std::string path, Handler handler);
  // Serves every path without a route of its own instead of the 404
  // response, as a reverse proxy that forwards whatever it is asked needs.
  void handleOthers(Handler handler);
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  Handler others_;
};

// The process-wide router that programs register their routes on.
Router& defaultRouter();

// Collapses "//", drops "." segments and ".." with the segment before it,
// keeps a trailing slash; always begins with "/".
std::string cleanPath(std::string_view path);

// Opens a listening socket on "host:port" (":8080" for every interface).
std::pair<tcp::acceptor, Error> listen(asio::io_context& io, std::string_view address);

// Accepts and serves connections until an accept fails in a way that is not
// temporary; returns that error.
asio::awaitable<Error> serve(tcp::acceptor& acceptor, const Router& router);

// Listens on `address` and serves it on the calling thread; returns only with
// an error.
Error listenAndServe(std::string_view address, const Router& router);

}  // namespace platform::http
