/*
 * Checks a client request's header, then turns the request into HTTP/1.1 bytes on a
 * ClientConnection. sendRequest renders the request line and fields into one string, writes it and
 * then copies the body from its reader to the socket; each write goes through writeAll, which
 * records in the connection whether bytes left. checkRequestHeader has to pass first, because
 * rendering pastes the method, host and fields in unexamined. The first failure ends the sending.
 */
#include "platform/http/client/detail/request_writer.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "platform/core/quote.hpp"
#include "platform/core/text.hpp"

namespace platform::http::detail {

namespace {

namespace asio = boost::asio;

constexpr std::size_t uploadPiece = 16 * 1024;
constexpr std::string_view userAgent = "grip-rig/1.0";

// CR or LF would end the header line early and turn the rest of the value into a line of its own.
// An empty value passes.
bool isFieldValue(std::string_view s) {
  return std::ranges::none_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool bodiless(std::string_view method) { return method != "POST" && method != "PUT" && method != "PATCH"; }

// Fields the client derives itself; the caller's values for them are dropped.
bool derivedField(std::string_view name) {
  // Names match in any case, so a caller's "content-length" is dropped like "Content-Length".
  return equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Content-Length") ||
         equalsIgnoringCase(name, "Transfer-Encoding");
}

// The request line and header of a request that passed checkRequestHeader.
std::string renderRequestHeader(const ClientRequest& request, bool sendsBody, std::string_view target,
                                std::string_view host) {
  std::string header = request.method + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  if (!request.header.has("User-Agent")) header += "User-Agent: " + std::string(userAgent) + "\r\n";
  for (const auto& [name, values] : request.header.fields()) {
    if (derivedField(name)) continue;
    for (const auto& value : values) header += name + ": " + value + "\r\n";
  }
  if (sendsBody && request.contentLength > 0) {
    header += "Content-Length: " + std::to_string(request.contentLength) + "\r\n";
  } else if (sendsBody) {
    header += "Transfer-Encoding: chunked\r\n";
  } else if (!bodiless(request.method)) {
    // A POST, PUT or PATCH without a body says so outright; a GET gets no length field.
    header += "Content-Length: 0\r\n";
  }
  if (offersGzip(request)) header += "Accept-Encoding: gzip\r\n";
  header += "\r\n";
  return header;
}

asio::awaitable<Error> writeAll(ClientConnection& conn, std::span<const asio::const_buffer> pieces) {
  if (conn.stopped()) co_return Error::canceled();
  auto [ec, n] = co_await asio::async_write(conn.socket, pieces, deferredTuple);
  // Counts a write that failed partway too, and is never reset here.
  conn.sentAny |= n > 0;
  if (!ec) co_return Error();
  // Tested before the socket error, since a canceled write also ends with an error code and would
  // otherwise be reported as a network failure.
  if (conn.canceled) co_return Error::canceled();
  co_return socketError("write", conn, ec);
}

// Streams the request body upstream piece by piece while it is read.
asio::awaitable<Error> sendBody(ClientConnection& conn, const ClientRequest& request) {
  bool chunked = request.contentLength < 0;
  std::uint64_t left = chunked ? 0 : static_cast<std::uint64_t>(request.contentLength);
  std::uint64_t sent = 0;
  std::vector<char> piece(uploadPiece);
  for (;;) {
    // With a known length no read goes past it: 20000 bytes are asked for as 16384, then 3616 if
    // the first read fills the piece, and the loop ends without waiting for the reader's end.
    std::size_t room = chunked ? piece.size() : static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    if (!chunked && room == 0) co_return Error();
    ReadResult got = co_await request.body->read(std::span<char>(piece.data(), room));
    // A read may bring bytes together with its end or an error, so the bytes go out before the
    // error is looked at. An empty read must not become a chunk, because a chunk of size zero ends
    // the body.
    if (got.n > 0) {
      char sizeLine[24];
      std::size_t sizeLength = 0;
      if (chunked) sizeLength = static_cast<std::size_t>(std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", got.n));
      // One gathered write: a full chunked piece goes out as "4000", CRLF, 16384 bytes, CRLF; with
      // a known length the outer two buffers are empty.
      std::array<asio::const_buffer, 3> pieces{asio::buffer(sizeLine, sizeLength), asio::buffer(piece.data(), got.n),
                                               asio::buffer("\r\n", chunked ? 2 : 0)};
      if (Error error = co_await writeAll(conn, pieces)) co_return error;
      sent += got.n;
      left -= chunked ? 0 : got.n;
    }
    if (got.error.isEof()) break;
    // Leaves without the last chunk, so the server can tell that a chunked body was cut short.
    if (got.error) co_return got.error;
  }
  // Bytes still owed mean the reader ended early; an end delivered together with the last byte
  // leaves zero and succeeds.
  if (!chunked && left > 0) {
    co_return Error("request body ended after " + std::to_string(sent) + " of its " +
                    std::to_string(request.contentLength) + " bytes");
  }
  if (!chunked) co_return Error();
  std::array<asio::const_buffer, 1> last{asio::buffer("0\r\n\r\n", 5)};
  co_return co_await writeAll(conn, last);
}

}  // namespace

// HEAD brings no body to decode, and a range of a compressed body would not be the range of plain
// bytes the caller asked for.
bool offersGzip(const ClientRequest& request) {
  return !request.header.has("Accept-Encoding") && !request.header.has("Range") && request.method != "HEAD";
}

Error checkRequestHeader(const ClientRequest& request, std::string_view host) {
  if (!isToken(request.method)) return Error("invalid method " + quote(request.method));
  if (!isFieldValue(host) || host.find(' ') != std::string_view::npos) {
    return Error("invalid Host value " + quote(host));
  }
  for (const auto& [name, values] : request.header.fields()) {
    // Skipped as in rendering: values that are never sent cannot fail the check.
    if (derivedField(name)) continue;
    if (!isToken(name)) return Error("invalid header field name " + quote(name));
    for (const auto& value : values) {
      if (!isFieldValue(value)) return Error("invalid header field value for " + quote(name));
    }
  }
  return Error();
}

// The request line and header are made only once connected so that the
// connecting streams do not hold them.
asio::awaitable<void> sendRequest(ClientConnection& conn, const ClientRequest& request, bool sendsBody,
                                  std::string_view target, std::string_view host, Error& error) {
  std::string header = renderRequestHeader(request, sendsBody, target, host);
  // The buffer only points at the string, which stays in this coroutine's frame until the write
  // completes.
  error = co_await writeAll(conn, std::array{asio::const_buffer(asio::buffer(header))});
  if (!error && sendsBody) error = co_await sendBody(conn, request);
}

}  // namespace platform::http::detail
