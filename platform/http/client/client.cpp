#include "platform/http/client/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <optional>
#include <tuple>

#include "platform/core/quote.hpp"
#include "platform/core/text.hpp"
#include "platform/http/client/detail/connection.hpp"
#include "platform/http/client/detail/dial.hpp"
#include "platform/http/client/detail/idle_connections.hpp"
#include "platform/http/client/detail/request_writer.hpp"
#include "platform/http/client/detail/response_body.hpp"
#include "platform/http/client/detail/response_parser.hpp"
#include "platform/http/client/detail/stamped_reads.hpp"
#include "platform/http/client/detail/url.hpp"
#include "platform/http/client/proxy_from_environment.hpp"
#include "platform/io/receive_stamp.hpp"

namespace platform::http {

namespace {

using namespace detail;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

[[nodiscard]] std::pair<ClientResponse, Error> failure(Error error) { return {ClientResponse{}, std::move(error)}; }

Error headerReadError(ClientConnection& conn, const error_code& ec) {
  if (conn.canceled) return Error::canceled();
  if (ec == beast::http::error::end_of_stream) return Error("EOF");
  if (ec == beast::http::error::partial_message) return Error::unexpectedEof();
  if (ec == beast::http::error::header_limit)
    return Error("malformed HTTP response: header longer than " + std::to_string(kResponseHeaderLimit) + " bytes");
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category())
    return Error("malformed HTTP response: " + ec.message());
  return socketError("read", conn, ec);
}

bool hasNoBody(const std::string& method, int status) {
  return method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Reads the final response's header (skipping interim 1xx responses) and sets up
// its body. The header buffer goes away here; only bytes of the body that
// came with it are kept.
asio::awaitable<void> readResponse(const std::shared_ptr<ClientConnection>& conn, const ClientRequest& request,
                                   std::unique_ptr<PoolReturn>& pool, ClientResponse& response, Error& error) {
  beast::flat_buffer buffer;
  std::optional<ResponseParser> parser;
  // Elsewhere the header is read as it always was, with the same system calls.
  bool stamped = receivesStampedOnThisThread();
  ReceiveStamp stamp;
  for (;;) {
    parser.emplace();
    error_code ec;
    if (stamped) {
      StampedReads reads(conn->socket, stamp);
      std::tie(ec, std::ignore) = co_await beast::http::async_read_header(reads, buffer, *parser, deferredTuple);
    } else {
      std::tie(ec, std::ignore) = co_await beast::http::async_read_header(conn->socket, buffer, *parser, deferredTuple);
    }
    conn->receivedAny = conn->receivedAny || parser->got_some() || buffer.size() > 0;
    if (parser->fieldError()) {
      error = parser->fieldError().wrap("malformed HTTP response: ");
      co_return;
    }
    if (ec) {
      error = headerReadError(*conn, ec);
      co_return;
    }
    int status = parser->status();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  response.status = parser->status();
  response.reason = std::move(parser->reason());
  response.header = std::move(parser->header());

  Framing framing = Framing::UntilClose;
  std::uint64_t length = 0;
  if (parser->content_length()) {
    length = *parser->content_length();
    response.contentLength = static_cast<std::int64_t>(length);
  }
  if (hasNoBody(request.method, response.status)) {
    framing = Framing::None;
    if (request.method != "HEAD") response.contentLength = 0;
  } else if (parser->chunked()) {
    framing = Framing::Chunked;
    response.contentLength = -1;
  } else if (parser->content_length()) {
    framing = length == 0 ? Framing::None : Framing::Length;
  }

  Leftover leftover;
  if (framing != Framing::None) {
    auto data = buffer.data();
    leftover.bytes.assign(static_cast<const char*>(data.data()), data.size());
    // The header's last read took them all: it took the header's end.
    if (stamp.kernel) leftover.stamp = stamp.realtime;
  }
  // A connection can carry the next request when the response's end is known
  // without a close and nothing but this response arrived.
  bool reusable = parser->keep_alive() && response.status != 101 && framing != Framing::UntilClose &&
                  (framing != Framing::None || buffer.size() == 0);
  if (!reusable) pool.reset();
  response.body = makeWireBody(conn, framing, length, std::move(leftover), request.onChunk, std::move(pool));

  if (offersGzip(request) && equalsIgnoringCase(response.header.get("Content-Encoding"), "gzip") &&
      framing != Framing::None) {
    response.header.del("Content-Encoding");
    response.header.del("Content-Length");
    response.contentLength = -1;
    response.body = makeGzipBody(std::move(response.body));
  }
}

// One request and where it goes: straight to the URL's host, or through a
// proxy with the absolute URL as target.
struct Hop {
  const ClientRequest& request;
  const Cancel& cancel;  // the request's own, or the GET's
  std::string dialHost;
  std::string dialPort;
  std::string target;
  std::string host;
};

// A new connection on the calling coroutine's executor, in a frame of its
// own: the executor's copy would otherwise stay in the exchange's frame
// through the whole wait for the response.
asio::awaitable<void> newConnection(const Cancel& cancel, std::shared_ptr<ClientConnection>& conn) {
  conn = std::make_shared<ClientConnection>(co_await asio::this_coro::executor, cancel);
}

// The hop's request on a new connection to dialHost:dialPort, or on an idle
// one of the request's pool; the response goes to `response`, a failure to
// `error`. With many thousands of streams waiting for their responses at
// once, every one of them holds this frame: the response is filled in place
// rather than returned, which would hold it twice, the error is the caller's
// and each step that does not wait for the response has a frame of its own.
asio::awaitable<void> exchange(const Hop& hop, ClientResponse& response, Error& error) {
  const ClientRequest& request = hop.request;
  response = ClientResponse();
  bool sendsBody = request.body != nullptr && request.contentLength != 0;
  error = hop.cancel.fired() ? Error::canceled() : checkRequestHeader(request, hop.host);
  if (error) co_return;

  std::shared_ptr<ClientConnection> conn;
  co_await newConnection(hop.cancel, conn);
  watchCancel(conn);
  std::unique_ptr<PoolReturn> pool;
  if (request.pool != nullptr)
    pool.reset(new PoolReturn{request.pool->connections(), joinHostPort(hop.dialHost, portOrDefault(hop.dialPort))});
  bool reused = pool && takeIdle(*request.pool->connections(), pool->origin, *conn);
  for (;;) {
    if (!reused) co_await dial(conn, hop.dialHost, hop.dialPort, error);
    if (!error) askReceiveStampsOnThisThread(*conn);
    if (!error) co_await sendRequest(*conn, request, sendsBody, hop.target, hop.host, error);
    if (!error) {
      // The header parser and its buffer are made once the response has begun
      // to arrive, not for the whole wait of every connecting stream.
      auto [ec] = co_await conn->socket.async_wait(tcp::socket::wait_read, deferredTuple);
      if (ec) error = headerReadError(*conn, ec);
    }
    if (!error) co_await readResponse(conn, request, pool, response, error);
    // An idle connection that the origin closed just as it was taken fails
    // the first write, or the read of a response that never comes: a
    // request nothing of which went out, or a bodiless GET or HEAD that got
    // no byte back, is sent once more, on a new connection.
    bool repeatable =
        !conn->sentAny || (!sendsBody && (request.method == "GET" || request.method == "HEAD") && !conn->receivedAny);
    if (!error || !reused || !repeatable || conn->stopped()) break;
    closeSocket(conn->socket);
    reused = false;
    error = Error();
  }
  if (error) response = ClientResponse();
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request of every hop of a GET: a plain GET with no header fields of
// its caller's. One for all of them, so that a hop keeps only its own
// addresses and a reference to its caller's cancellation signal.
const ClientRequest& plainGet() {
  static const ClientRequest request;
  return request;
}

// Plans the hop to `rawUrl`, a URL already known to parse: the caller's frame
// keeps only the URL's text while the hop is under way.
Error planHop(const std::string& rawUrl, Hop& hop) {
  Url url = parseUrl(rawUrl).first;
  if (url.scheme != "http") return Error("unsupported protocol scheme " + quote(url.scheme));
  auto [proxy, error] = proxyFor(url);
  if (error) return error;
  const Url& to = proxy ? *proxy : url;
  hop.dialHost = to.host;
  hop.dialPort = to.port;
  hop.target = proxy ? url.absolute : url.target;
  hop.host = url.hostPort;
  return Error();
}

// After a redirect response to `current`: moves `current` on to its target, or
// gives the error that ends the GET.
Error followRedirect(std::string& current, const HeaderSet& header, int& redirects) {
  std::string location = header.get("Location");
  auto [next, cause] = resolveReference(current, location);
  if (!cause) cause = parseUrl(next).second;
  if (cause) return cause.wrap("Get " + quote(current) + ": failed to parse Location header " + quote(location) + ": ");
  if (++redirects == 10) return Error("Get " + quote(next) + ": stopped after 10 redirects");
  current = std::move(next);
  return Error();
}

}  // namespace

asio::awaitable<std::pair<ClientResponse, Error>> roundTrip(ClientRequest request) {
  auto [url, cause] = parseUrl(request.url);
  if (cause) co_return failure(cause.wrap("parse " + quote(request.url) + ": "));
  if (url.scheme != "http") co_return failure(Error("unsupported protocol scheme " + quote(url.scheme)));
  std::string host = request.host.empty() ? url.hostPort : request.host;
  Hop hop{request, request.cancel, url.host, url.port, url.target, std::move(host)};
  std::pair<ClientResponse, Error> result;
  co_await exchange(hop, result.first, result.second);
  co_return result;
}

Error parseRequestUrl(std::string_view rawUrl) {
  Error cause = parseUrl(rawUrl).second;
  return cause ? cause.wrap("parse " + quote(rawUrl) + ": ") : Error();
}

bool usesProxy(std::string_view rawUrl) {
  auto [url, cause] = parseUrl(rawUrl);
  if (cause || url.scheme != "http") return false;
  auto [proxy, error] = proxyFor(url);
  return !error && proxy.has_value();
}

asio::awaitable<void> get(std::string_view rawUrl, const Cancel& cancel, ClientResponse& response, Error& error) {
  std::string current(rawUrl);
  error = parseRequestUrl(current);
  for (int redirects = 0; !error;) {
    std::unique_ptr<Hop> hop(new Hop{plainGet(), cancel, {}, {}, {}, {}});
    error = planHop(current, *hop);
    if (!error) co_await exchange(*hop, response, error);
    if (error) {
      error = error.wrap("Get " + quote(current) + ": ");
    } else if (isRedirect(response.status) && response.header.has("Location")) {
      response.body.reset();
      error = followRedirect(current, response.header, redirects);
    } else {
      break;
    }
  }
  if (error) response = ClientResponse();
}

asio::awaitable<std::pair<ClientResponse, Error>> get(std::string_view rawUrl, Cancel cancel) {
  std::pair<ClientResponse, Error> result;
  co_await get(rawUrl, cancel, result.first, result.second);
  co_return result;
}

}  // namespace platform::http
