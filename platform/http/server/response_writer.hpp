#pragma once

// What a handler writes its response through.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/server/detached_response.hpp"
#include "platform/http/server/request.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Router;
class ParkedExchange;

namespace detail {
struct Connection;
struct ParkedState;
class ResponseHeaderCache;
// Serves a connection's requests, in a coroutine of its own once the caller
// has sent something. `buffered`: bytes of the caller's already read, the
// start of its next request.
void serveConnection(tcp::socket socket, const Router& router, std::shared_ptr<ResponseHeaderCache> headerCache,
                     ConnectionLimits limits, std::string buffered = {});
// The connection loop, which alone makes responses and completes them.
asio::awaitable<void> serveRequests(std::unique_ptr<Connection> c, std::unique_ptr<ParkedState> parked);
}  // namespace detail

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
  // Sets the exchange aside in `into` before anything of the response was
  // written, so that it waits without the connection's coroutine: the handler
  // then returns at once, and the request moves into `into` (read it there
  // from now on). Only a request without a body, with nothing sent behind
  // it, can be parked; otherwise the handler waits as it is.
  Error park(ParkedExchange& into);

 private:
  friend asio::awaitable<void> detail::serveRequests(std::unique_ptr<detail::Connection>,
                                                     std::unique_ptr<detail::ParkedState>);

  // `owner` and `request` are the loop's: parking moves them out.
  ResponseWriter(std::unique_ptr<detail::Connection>& owner, Request& request);

  // Completes the response after the handler returned. A response never
  // flushed leaves at once when the socket takes it whole: true then, with
  // the error of the send. Otherwise finish() does the rest, which spares
  // most requests a coroutine frame.
  [[nodiscard]] std::pair<bool, Error> finishAtOnce();
  asio::awaitable<Error> finish();
  // Whether the connection can carry another request after this response.
  bool reusable() const { return !failed_ && !closeAfter_; }
  bool detached() const { return detached_; }
  bool parked() const { return parked_; }

  bool bodyAllowed() const;
  void appendHeader(std::string& out, bool final);
  // Header, body and the line break that ends a chunk, as one write.
  using Pieces = std::array<asio::const_buffer, 3>;
  static Pieces framed(std::string_view header, std::string_view body, bool chunk);
  // Sends what the socket takes at once; what it did not take stays in `pieces`,
  // for sendRest, which its callers await only when something is left.
  Error sendNow(Pieces& pieces);
  asio::awaitable<Error> sendRest(Pieces pieces);
  // The error of a failed send, marking the response as failed.
  Error failure(const boost::system::error_code& ec);

  detail::Connection& connection_;
  std::unique_ptr<detail::Connection>* owner_;
  Request* request_;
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
  bool parked_ = false;
  std::string pending_;
  Pieces unsent_{};  // what the socket did not take of a response sent whole
};

}  // namespace platform::http
