#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <string>

#include "platform/http/server.hpp"
#include "platform/http/server/detail/connection.hpp"
#include "platform/http/server/detail/response_header_cache.hpp"
#include "platform/http/sniff.hpp"

namespace platform::http {

using boost::system::error_code;
using detail::useTuple;

namespace {

// Writes beyond this many unflushed bytes leave as a chunk of their own.
constexpr std::size_t kAutoFlush = 64 * 1024;

std::string_view reasonPhrase(int status) {
  namespace bhttp = boost::beast::http;
  return bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ", 2);
  std::size_t start = out.size();
  out.append(value);
  // A line break inside a value would end the field and let the rest pose
  // as a field of its own.
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos)
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), [](char c) { return c == '\r' || c == '\n'; },
        ' ');
  out.append("\r\n", 2);
}

// A chunk's size line, lowercase hex digits then CR LF, written at the end of
// `line` (16 digits and CR LF fit). Each flush after the header sends it from
// its own frame, written digit by digit: that costs a few instructions and no
// string append (TARGET=proxy bench/instructions.sh, lines back to back: 2,702
// -> 2,824 instructions per line with the line appended to the connection's
// `out` through std::to_chars).
std::string_view chunkSizeLine(char (&line)[24], std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char* const end = line + sizeof line;
  char* begin = end - 2;
  begin[0] = '\r';
  begin[1] = '\n';
  do {
    *--begin = kDigits[size & 0xf];
    size >>= 4;
  } while (size != 0);
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

void appendChunkSize(std::string& out, std::size_t size) {
  char line[24];
  out.append(chunkSizeLine(line, size));
}

}  // namespace

ResponseWriter::ResponseWriter(std::unique_ptr<detail::Connection>& owner, Request& request)
    : connection_(*owner),
      owner_(&owner),
      request_(&request),
      headRequest_(request.method == "HEAD"),
      version_(request.version),
      closeAfter_(request.close),
      requestBody_(request.chunked || request.contentLength != 0) {}

void ResponseWriter::writeHeader(int status, std::string_view reason) {
  if (status_ != 0) return;
  status_ = status;
  reason_ = reason;
  // A line break would end the status line and let the rest pose as a field.
  std::replace_if(
      reason_.begin(), reason_.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

bool ResponseWriter::bodyAllowed() const {
  int status = status_ ? status_ : 200;
  return !headRequest_ && !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void ResponseWriter::abort() {
  failed_ = true;
  error_code ignored;
  connection_.socket.cancel(ignored);
}

asio::awaitable<Error> ResponseWriter::write(std::string_view bytes) {
  if (failed_) co_return Error("http: connection has been closed");
  writeHeader(200);
  if (!bodyAllowed()) co_return Error();
  pending_.append(bytes);
  if (pending_.size() >= kAutoFlush) co_return co_await flush();
  co_return Error();
}

void ResponseWriter::appendHeader(std::string& out, bool final) {
  writeHeader(200);
  if (bodyAllowed() && !pending_.empty() && !header_.has("Content-Type"))
    header_.set("Content-Type", sniffContentType(pending_));
  detail::HeaderShape shape{
      status_, version_, closeAfter_, final, chunked_, bodyAllowed(), final ? pending_.size() : 0};
  detail::ResponseHeaderCache& cache = *connection_.headerCache;
  // A reason of the handler's own is rare: such a header is neither looked
  // up nor kept, so that the cache need not compare reasons.
  bool cacheable = reason_.empty();
  if (const std::string* kept = cacheable ? cache.find(shape, header_, closeAfter_) : nullptr) {
    out += *kept;
    return;
  }

  std::size_t start = out.size();
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  std::string_view reason = reasonPhrase(status_);
  if (!reason_.empty())
    out += reason_;
  else if (reason == "<unknown-status>")
    out += "status code " + std::to_string(status_);
  else
    out += reason;
  out += "\r\n";

  // One pass over the fields both writes them and finds the ones that
  // decide what the server adds.
  bool hasDate = false;
  bool hasLength = false;
  bool hasConnection = false;
  for (const auto& [name, values] : header_.fields()) {
    if (name == "Transfer-Encoding") continue;
    hasDate |= name == "Date";
    hasLength |= name == "Content-Length";
    if (name == "Connection") {
      hasConnection = true;
      if (hasToken(values, "close")) closeAfter_ = true;
    }
    for (const std::string& value : values) appendField(out, name, value);
  }
  std::size_t dateAt = std::string::npos;
  if (!hasDate) {
    dateAt = out.size() - start + std::string_view("Date: ").size();
    appendField(out, "Date", cache.date());
  }

  if (final && !hasLength && bodyAllowed()) appendField(out, "Content-Length", std::to_string(pending_.size()));
  if (chunked_) appendField(out, "Transfer-Encoding", "chunked");

  if (!hasConnection) {
    if (closeAfter_ && version_ >= 11) appendField(out, "Connection", "close");
    if (!closeAfter_ && version_ < 11) appendField(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  if (cacheable) cache.keep(shape, header_, std::string_view(out).substr(start), dateAt, closeAfter_);
}

ResponseWriter::Pieces ResponseWriter::framed(std::string_view header, std::string_view body, bool chunk) {
  static constexpr std::string_view kCrlf = "\r\n";
  return Pieces{asio::buffer(header), asio::buffer(body), asio::buffer(chunk ? kCrlf : std::string_view())};
}

// A caller that keeps reading takes each flush at once: sending straight away
// spares the trip through the scheduler that an asynchronous write always
// makes, one poll of the reactor per flushed line, and the coroutine frame of
// the write (bench/instructions.sh). Only what the socket does not take now
// is left to sendRest.
Error ResponseWriter::sendNow(Pieces& pieces) {
  tcp::socket& socket = connection_.socket;
  error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  std::size_t sent = ec ? 0 : socket.write_some(pieces, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  for (asio::const_buffer& piece : pieces) {
    std::size_t skipped = std::min(sent, piece.size());
    piece += skipped;
    sent -= skipped;
  }
  return failure(ec);
}

asio::awaitable<Error> ResponseWriter::sendRest(Pieces pieces) {
  auto [ec, ignored] = co_await asio::async_write(connection_.socket, pieces, useTuple);
  co_return failure(ec);
}

std::string ResponseWriter::frameChunk(std::string_view bytes) {
  std::string chunk;
  chunk.reserve(bytes.size() + 12);
  appendChunkSize(chunk, bytes.size());
  chunk.append(bytes);
  chunk += "\r\n";
  return chunk;
}

Error ResponseWriter::detach(DetachedResponse& into) {
  if (failed_) return Error("http: connection has been closed");
  if (!headerSent_ || !pending_.empty()) return Error("http: response not flushed before detach");
  detail::Connection& c = connection_;
  c.closeWatch.reset();
  into.socket_ = std::move(static_cast<tcp::socket&>(c.socket));
  into.router_ = c.router;
  into.headerCache_ = c.headerCache;
  into.limits_ = c.limits;
  auto buffered = c.buffer.data();
  into.buffered_.assign(static_cast<const char*>(buffered.data()), buffered.size());
  c.buffer.consume(buffered.size());
  into.chunked_ = chunked_;
  into.bodyless_ = !bodyAllowed();
  // What is left of a body the handler did not read would pose as the next
  // request.
  into.closeAfter_ = closeAfter_ || requestBody_;
  detached_ = true;
  return Error();
}

Error ResponseWriter::failure(const error_code& ec) {
  if (!ec) return Error();
  failed_ = true;
  return Error(ec.message());
}

asio::awaitable<Error> ResponseWriter::flush() {
  if (failed_) co_return Error("http: connection has been closed");
  bool chunk = false;
  std::string_view head;
  char sizeLine[24];
  if (!headerSent_) {
    std::string& out = connection_.out;
    out.clear();
    writeHeader(200);
    bool open = bodyAllowed() && !header_.has("Content-Length");
    chunked_ = open && version_ >= 11;
    if (open && version_ < 11) closeAfter_ = true;
    appendHeader(out, false);
    headerSent_ = true;
    // Nothing reads the fields once they are sent, and a held stream would
    // keep them for as long as it lasts.
    header_ = HeaderSet();
    chunk = chunked_ && !pending_.empty();
    if (chunk) appendChunkSize(out, pending_.size());
    head = out;
  } else if (pending_.empty()) {
    co_return Error();
  } else if (chunked_) {
    chunk = true;
    head = chunkSizeLine(sizeLine, pending_.size());
  }
  // The send is made here, not in a helper coroutine, and sendRest is awaited
  // only for what the socket did not take: a flush that the socket takes whole
  // costs no coroutine frame but flush's own (TARGET=proxy
  // bench/instructions.sh, lines back to back: 2,702 -> 3,066 instructions per
  // line with the send in a coroutine of its own, as d926a76 made it).
  Pieces pieces = framed(head, pending_, chunk);
  Error error = sendNow(pieces);
  if (!error && asio::buffer_size(pieces) > 0) error = co_await sendRest(pieces);
  pending_.clear();
  co_return error;
}

std::pair<bool, Error> ResponseWriter::finishAtOnce() {
  if (failed_ || headerSent_) return {false, Error()};
  std::string& out = connection_.out;
  out.clear();
  appendHeader(out, true);
  headerSent_ = true;
  unsent_ = framed(out, pending_, false);
  Error error = sendNow(unsent_);
  if (!error && asio::buffer_size(unsent_) > 0) return {false, Error()};
  pending_.clear();
  return {true, std::move(error)};
}

asio::awaitable<Error> ResponseWriter::finish() {
  if (failed_) co_return Error("http: connection has been closed");
  if (auto [sentWhole, error] = finishAtOnce(); sentWhole) co_return error;
  if (asio::buffer_size(unsent_) > 0) {
    Error error = co_await sendRest(unsent_);
    pending_.clear();
    co_return error;
  }
  if (Error error = co_await flush(); error || !chunked_) co_return error;
  Pieces last = framed("0\r\n\r\n", {}, false);
  Error error = sendNow(last);
  if (!error && asio::buffer_size(last) > 0) error = co_await sendRest(last);
  co_return error;
}

}  // namespace platform::http
