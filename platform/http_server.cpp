#include "http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <span>
#include <tuple>

#include "log.hpp"
#include "sniff.hpp"
#include "socket.hpp"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 1 << 20;
// The most one read of a request head asks for.
constexpr std::size_t kReadSize = 64 * 1024;
// Writes beyond this many unflushed bytes leave as a chunk of their own.
constexpr std::size_t kAutoFlush = 64 * 1024;
// An unread request body up to this size is skipped to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;
// Connections taken from the backlog at once after an accept completes.
constexpr std::size_t kAcceptBurst = 32;

}  // namespace

namespace detail {

// What decides an answer head besides its fields.
struct HeadShape {
  int status;
  int version;
  bool closeAfter;
  bool final;
  bool chunked;
  bool bodyAllowed;
  std::size_t length;  // of an answer that leaves whole
  bool operator==(const HeadShape&) const = default;
};

// What the connections of one server share: the "Date" value, made anew at
// most once a second, and the last answer head sent. A handler that answers
// the same way every time, as a stream origin's hold answer does, gets the
// same head bytes again with only the date brought up to date, rather than a
// head put together anew for each request.
class HeadCache {
 public:
  const std::string& date() {
    std::time_t t = std::time(nullptr);
    if (t != second_) {
      second_ = t;
      std::tm utc{};
      gmtime_r(&t, &utc);
      char text[64];
      std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
      date_.assign(text, n);
    }
    return date_;
  }

  // The head kept for this shape and these fields, or null. `closeAfter`
  // becomes what the kept head's fields decided.
  const std::string* find(const HeadShape& shape, const HeaderSet& header, bool& closeAfter) {
    if (bytes_.empty() || shape != shape_ || header != header_) return nullptr;
    if (dateAt_ != std::string::npos) {
      const std::string& now = date();
      if (now.size() != dateSize_) return nullptr;
      bytes_.replace(dateAt_, dateSize_, now);
    }
    closeAfter = closeAfter_;
    return &bytes_;
  }

  // Keeps a head just made; `dateAt` is where the server's date stands in it
  // (npos when the handler set its own).
  void keep(const HeadShape& shape, const HeaderSet& header, std::string_view bytes, std::size_t dateAt,
            bool closeAfter) {
    shape_ = shape;
    header_ = header;
    bytes_.assign(bytes);
    dateAt_ = dateAt;
    dateSize_ = date_.size();
    closeAfter_ = closeAfter;
  }

 private:
  std::time_t second_ = 0;
  std::string date_;
  HeadShape shape_{};
  HeaderSet header_;
  std::string bytes_;  // empty until a head is kept
  std::size_t dateAt_ = std::string::npos;
  std::size_t dateSize_ = 0;
  bool closeAfter_ = false;
};

struct Connection {
  Connection(tcp::socket s, std::shared_ptr<HeadCache> h)
      : socket(std::move(s)), heads(std::move(h)) {}

  Socket socket;
  beast::flat_buffer buffer;
  std::shared_ptr<HeadCache> heads;
  std::string out;  // serialised head and chunk framing, reused across answers
  std::shared_ptr<bool> watch;  // set while the close of the connection is watched
  // Fires when the caller closes the connection; every request of the
  // connection carries it, so that a request does not make a signal of its own.
  Cancel closed;
};

}  // namespace detail

using detail::Connection;

namespace {

// Fires the request's cancellation signal when the caller's connection
// closes. Bytes that arrive instead belong to the next request and end the
// watch without firing. A peek at the socket settles most cases at once, so
// that a short exchange costs no waiting operation.
enum class Peek { Data, Closed, Nothing };

Peek peek(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peek::Data;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peek::Nothing;
  return Peek::Closed;
}

void startWatch(Connection& c, Cancel cancel) {
  if (c.watch) return;
  Peek now = peek(c.socket);
  if (now == Peek::Closed) cancel.fire();
  if (now != Peek::Nothing) return;
  auto active = std::make_shared<bool>(true);
  c.watch = active;
  c.socket.async_wait(tcp::socket::wait_read, [active, cancel, &socket = c.socket](error_code ec) mutable {
    if (!*active || ec == asio::error::operation_aborted) return;
    *active = false;
    if (ec || peek(socket) == Peek::Closed) cancel.fire();
  });
}

void stopWatch(Connection& c) {
  if (!c.watch) return;
  if (*c.watch) {
    *c.watch = false;
    error_code ignored;
    c.socket.cancel(ignored);
  }
  c.watch.reset();
}

// Parses a request straight into a Request: the generic parser keeps the
// head in a field container of its own, allocated field by field, only for
// it to be copied out again. Body bytes go into the buffer given last, as
// many as it holds.
class Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(Request& request) : request_(request) {}

  void bodyTarget(std::span<char> buffer) { target_ = buffer; }
  // Room left in the body target after a read.
  std::size_t bodyRoom() const { return target_.size(); }
  int hosts() const { return hosts_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request_.method = std::string_view(method);
    request_.target = std::string_view(target);
    request_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value, error_code&) override {
    if (name == bhttp::field::host) {
      ++hosts_;
      request_.host = std::string_view(value);
    } else if (name != bhttp::field::transfer_encoding) {
      request_.header.add(nameText, value);
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t take(beast::string_view body, error_code& ec) {
    std::size_t n = std::min(body.size(), target_.size());
    if (n > 0) std::memcpy(target_.data(), body.data(), n);
    target_ = target_.subspan(n);
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  Request& request_;
  std::span<char> target_;
  int hosts_ = 0;
};

class RequestBody final : public Body {
 public:
  RequestBody(Connection& c, Parser& parser, const Cancel& cancel, bool expectContinue)
      : c_(c), parser_(parser), cancel_(cancel), continuePending_(expectContinue) {
    if (parser_.is_done()) armWatch();
  }

  asio::awaitable<ReadResult> read(std::span<char> buffer) override {
    if (failure_) co_return ReadResult{0, *failure_};
    if (buffer.empty()) co_return ReadResult{};
    if (continuePending_) {
      continuePending_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(c_.socket, asio::buffer(kContinue), useTuple);
      if (ec) co_return fail(Error(ec.message()));
    }
    while (!parser_.is_done()) {
      parser_.bodyTarget(buffer);
      auto [ec, ignored] = co_await bhttp::async_read_some(c_.socket, c_.buffer, parser_, useTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t n = buffer.size() - parser_.bodyRoom();
      if (ec) {
        bool cut = ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream;
        co_return fail(cut ? Error::unexpectedEof() : Error(ec.message()), n);
      }
      if (parser_.is_done()) armWatch();
      if (n > 0) co_return ReadResult{n, Error()};
    }
    co_return ReadResult{0, Error::eof()};
  }

  bool continuePending() const { return continuePending_; }
  bool failed() const { return failure_.has_value(); }

 private:
  // The caller's close is watched once the body has been read, and only when
  // somebody asks the signal: most exchanges never do.
  void armWatch() {
    cancel_.setWatchHook([c = &c_, cancel = &cancel_] { startWatch(*c, *cancel); });
  }

  ReadResult fail(Error error, std::size_t n = 0) {
    failure_ = std::move(error);
    return ReadResult{n, *failure_};
  }

  Connection& c_;
  Parser& parser_;
  Cancel cancel_;
  bool continuePending_;
  std::optional<Error> failure_;
};

bool isTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Splits the request target into the decoded path and the raw query. The
// origin form ("/p?q") and the absolute form ("http://host/p?q") are taken.
Error parseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else if (rest == "*") {
    r.path = "*";
    return Error();
  } else if (!rest.starts_with('/')) {
    return Error("malformed request target");
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    r.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.empty()) rest = "/";
  auto decoded = percentDecode(rest);
  if (!decoded) return Error("invalid URL escape");
  r.path = std::move(*decoded);
  return Error();
}

// Completes a request whose head the parser has filled in.
Error completeRequest(const Parser& parser, Request& r) {
  // The parser takes only 1.0 and 1.1; other versions are answered as it refuses them.
  if (parser.hosts() > 1) return Error("too many Host headers");
  if (r.version == 11 && parser.hosts() == 0) return Error("missing required Host header");
  r.chunked = parser.chunked();
  r.contentLength = r.chunked ? -1 : static_cast<std::int64_t>(parser.content_length().value_or(0));
  r.close = !parser.keep_alive();
  return parseTarget(r.target, r);
}

// A plain answer to a request that could not be understood; the connection
// closes after it.
asio::awaitable<void> refuse(Connection& c, std::string_view statusLine) {
  std::string answer = "HTTP/1.1 ";
  answer += statusLine;
  answer += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  answer += statusLine;
  co_await asio::async_write(c.socket, asio::buffer(answer), useTuple);
}

// Whether the request line left in the buffer names a version in proper
// form ("HTTP/" digit "." digit), which the parser refuses only for not
// being 1.0 or 1.1.
bool namesWellFormedVersion(const beast::flat_buffer& buffer) {
  std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  std::string_view version = line.substr(line.rfind(' ') + 1);
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

asio::awaitable<void> answerHeaderReadError(Connection& c, const error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    co_await refuse(c, "431 Request Header Fields Too Large");
  } else if (ec == bhttp::error::bad_version && namesWellFormedVersion(c.buffer)) {
    co_await refuse(c, "505 HTTP Version Not Supported");
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    co_await refuse(c, "400 Bad Request");
  }
}

// Reads and drops what is left of a request body the handler did not read.
// Returns whether the connection can carry another request.
asio::awaitable<bool> skipBody(Connection& c, Parser& parser) {
  std::array<char, 8192> scratch;
  std::size_t skipped = 0;
  while (!parser.is_done()) {
    if (skipped > kDrainLimit) co_return false;
    parser.bodyTarget(scratch);
    auto [ec, ignored] = co_await bhttp::async_read_some(c.socket, c.buffer, parser, useTuple);
    if (ec && ec != bhttp::error::need_buffer) co_return false;
    skipped += scratch.size() - parser.bodyRoom();
  }
  co_return true;
}

// Parses the buffered bytes of a request head straight from the
// connection's buffer (the generic composed read costs more than the parse
// itself for the short requests of a busy keep-alive connection). True once
// the head is whole, or with `ec` once it never will be.
bool parseHead(Connection& c, Parser& parser, error_code& ec) {
  if (c.buffer.size() == 0) return false;
  c.buffer.consume(parser.put(c.buffer.data(), ec));
  if (parser.is_header_done()) ec = {};
  if (ec == bhttp::error::need_more) {
    ec = {};
    return false;
  }
  return true;
}

// What a failed read of a request head means: a connection closed between
// requests ends cleanly, one closed within a head cut it short.
error_code headReadError(Parser& parser, error_code ec) {
  if (ec != asio::error::eof) return ec;
  if (!parser.got_some()) return bhttp::error::end_of_stream;
  parser.put_eof(ec);
  return ec ? ec : bhttp::error::partial_message;
}

bool wantsContinue(const Request& r, const Parser& parser) {
  return r.version == 11 && !parser.is_done() && beast::iequals(r.header.get("Expect"), "100-continue");
}

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router, std::shared_ptr<detail::HeadCache> heads) {
  Connection c(std::move(socket), std::move(heads));
  for (;;) {
    Request request(c.closed);
    Parser parser(request);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code readError;
    while (!parseHead(c, parser, readError)) {
      std::size_t room = beast::read_size(c.buffer, kReadSize);
      if (room == 0) {
        readError = bhttp::error::buffer_overflow;
        break;
      }
      // A caller that sent a whole head waits for the answer before it sends more.
      auto [ec, n] = co_await c.socket.asyncReadSome(c.buffer.prepare(room), "\r\n\r\n", useTuple);
      if (ec) {
        readError = headReadError(parser, ec);
        break;
      }
      c.buffer.commit(n);
    }
    if (readError) {
      co_await answerHeaderReadError(c, readError);
      break;
    }
    if (Error bad = completeRequest(parser, request)) {
      co_await refuse(c, "400 Bad Request");
      break;
    }
    RequestBody body(c, parser, request.cancel, wantsContinue(request, parser));
    request.body = &body;
    ResponseWriter writer(c, request);
    bool unwound = false;
    try {
      co_await router.serve(writer, request);
    } catch (const std::exception& e) {
      log::line("http: panic serving request:", e.what());
      unwound = true;
    }
    request.cancel.clearWatchHook();
    stopWatch(c);
    if (unwound) break;
    Error writeError;
    if (!writer.finishAtOnce(writeError)) writeError = co_await writer.finish();
    if (writeError || !writer.reusable() || request.close || body.failed() || body.continuePending()) break;
    // Most requests have no body left: they cost no frame for skipping one.
    if (!parser.is_done() && !co_await skipBody(c, parser)) break;
  }
  error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.socket.close(ignored);
}

std::string_view reasonPhrase(int status) {
  return bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
}

bool hasToken(const HeaderSet::Values& values, std::string_view token) {
  for (const std::string& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (beast::iequals(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ", 2);
  std::size_t start = out.size();
  out.append(value);
  // A line break inside a value would end the field and let the rest pose
  // as a field of its own.
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos)
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out.append("\r\n", 2);
}

void appendChunkSize(std::string& out, std::size_t size) {
  char digits[32];
  auto result = std::to_chars(digits, digits + sizeof digits, size, 16);
  out.append(digits, result.ptr);
  out += "\r\n";
}

}  // namespace

ResponseWriter::ResponseWriter(detail::Connection& connection, const Request& request)
    : connection_(connection), head_(request.method == "HEAD"), version_(request.version), closeAfter_(request.close) {}

void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

bool ResponseWriter::bodyAllowed() const {
  int status = status_ ? status_ : 200;
  return !head_ && !(status >= 100 && status < 200) && status != 204 && status != 304;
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

void ResponseWriter::appendHead(std::string& out, bool final) {
  writeHeader(200);
  if (bodyAllowed() && !pending_.empty() && !header_.has("Content-Type"))
    header_.set("Content-Type", sniffContentType(pending_));
  detail::HeadShape shape{status_, version_, closeAfter_, final, chunked_, bodyAllowed(), final ? pending_.size() : 0};
  detail::HeadCache& heads = *connection_.heads;
  if (const std::string* kept = heads.find(shape, header_, closeAfter_)) {
    out += *kept;
    return;
  }

  std::size_t start = out.size();
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  std::string_view reason = reasonPhrase(status_);
  if (reason == "<unknown-status>") out += "status code " + std::to_string(status_);
  else out += reason;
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
    appendField(out, "Date", heads.date());
  }

  if (final && !hasLength && bodyAllowed()) appendField(out, "Content-Length", std::to_string(pending_.size()));
  if (chunked_) appendField(out, "Transfer-Encoding", "chunked");

  if (!hasConnection) {
    if (closeAfter_ && version_ >= 11) appendField(out, "Connection", "close");
    if (!closeAfter_ && version_ < 11) appendField(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  heads.keep(shape, header_, std::string_view(out).substr(start), dateAt, closeAfter_);
}

ResponseWriter::Pieces ResponseWriter::framed(std::string_view head, std::string_view body, bool chunk) {
  static constexpr std::string_view kCrlf = "\r\n";
  return Pieces{asio::buffer(head), asio::buffer(body), asio::buffer(chunk ? kCrlf : std::string_view())};
}

// A caller that keeps reading takes each flush at once: sending straight away
// spares the trip through the scheduler that an asynchronous write always
// makes, one poll of the reactor per flushed line, and the coroutine frame of
// the write. Only what the socket does not take now is left to sendRest.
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

Error ResponseWriter::failure(const error_code& ec) {
  if (!ec) return Error();
  failed_ = true;
  return Error(ec.message());
}

asio::awaitable<Error> ResponseWriter::flush() {
  if (failed_) co_return Error("http: connection has been closed");
  std::string& out = connection_.out;
  out.clear();
  if (!headSent_) {
    writeHeader(200);
    bool open = bodyAllowed() && !header_.has("Content-Length");
    chunked_ = open && version_ >= 11;
    if (open && version_ < 11) closeAfter_ = true;
    appendHead(out, false);
    headSent_ = true;
  } else if (pending_.empty()) {
    co_return Error();
  }
  bool chunk = chunked_ && !pending_.empty();
  if (chunk) appendChunkSize(out, pending_.size());
  Pieces pieces = framed(out, pending_, chunk);
  Error error = sendNow(pieces);
  if (!error && asio::buffer_size(pieces) > 0) error = co_await sendRest(pieces);
  pending_.clear();
  co_return error;
}

bool ResponseWriter::finishAtOnce(Error& error) {
  if (failed_ || headSent_) return false;
  std::string& out = connection_.out;
  out.clear();
  appendHead(out, true);
  headSent_ = true;
  unsent_ = framed(out, pending_, false);
  error = sendNow(unsent_);
  if (!error && asio::buffer_size(unsent_) > 0) return false;
  pending_.clear();
  return true;
}

asio::awaitable<Error> ResponseWriter::finish() {
  if (failed_) co_return Error("http: connection has been closed");
  Error error;
  if (finishAtOnce(error)) co_return error;
  if (asio::buffer_size(unsent_) > 0) {
    error = co_await sendRest(unsent_);
    pending_.clear();
    co_return error;
  }
  if (error = co_await flush(); error || !chunked_) co_return error;
  Pieces last = framed("0\r\n\r\n", {}, false);
  error = sendNow(last);
  if (!error && asio::buffer_size(last) > 0) error = co_await sendRest(last);
  co_return error;
}

std::pair<tcp::acceptor, Error> listen(asio::io_context& io, std::string_view address) {
  tcp::acceptor acceptor(io);
  std::string text = "listen tcp " + std::string(address) + ": ";
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::move(acceptor), Error(text + "missing port in address")};
  std::string host(address.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  std::string_view portText = address.substr(colon + 1);
  auto parsed = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (parsed.ec != std::errc() || parsed.ptr != portText.data() + portText.size() || port > 65535)
    return {std::move(acceptor), Error(text + "invalid port")};

  error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) return {std::move(acceptor), Error(text + "lookup " + host + ": " + ec.message())};
    endpoint = tcp::endpoint(ip, static_cast<unsigned short>(port));
  }
  acceptor.open(endpoint.protocol(), ec);
  if (ec && host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return {std::move(acceptor), Error(text + "socket: " + ec.message())};
  if (endpoint.protocol() == tcp::v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return {std::move(acceptor), Error(text + "bind: " + ec.message())};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return {std::move(acceptor), Error(text + "listen: " + ec.message())};
  return {std::move(acceptor), Error()};
}

asio::awaitable<Error> serve(tcp::acceptor& acceptor, const Router& router) {
  auto heads = std::make_shared<detail::HeadCache>();
  auto start = [&](tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), router, heads), asio::detached);
  };
  error_code stillBlocking;
  acceptor.non_blocking(true, stillBlocking);
  asio::steady_timer backoff(acceptor.get_executor());
  std::chrono::milliseconds wait{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(useTuple);
    if (ec) {
      if (!isTemporaryAcceptError(ec)) co_return Error("accept tcp: " + ec.message());
      wait = wait.count() == 0 ? std::chrono::milliseconds(5) : std::min(wait * 2, std::chrono::milliseconds(1000));
      std::string waitText = wait.count() < 1000 ? std::to_string(wait.count()) + "ms" : "1s";
      log::format("http: Accept error: %s; retrying in %s", Error(ec.message()), waitText);
      backoff.expires_after(wait);
      co_await backoff.async_wait(useTuple);
      continue;
    }
    wait = std::chrono::milliseconds(0);
    start(std::move(socket));
    // Whoever else waits in the backlog is taken now, up to a burst: one
    // accept per pass of the scheduler would leave a newcomer behind every
    // busy connection once for each caller ahead of it in the backlog, while
    // an unbounded burst would hold up the callers already served. A failure
    // is left to the next wait, which reports it.
    for (std::size_t taken = 0; !stillBlocking && taken < kAcceptBurst; ++taken) {
      error_code drained;
      tcp::socket next = acceptor.accept(drained);
      if (drained) break;
      start(std::move(next));
    }
  }
}

Error listenAndServe(std::string_view address, const Router& router) {
  asio::io_context io(1);
  auto [acceptor, error] = listen(io, address);
  if (error) return error;
  Error result;
  asio::co_spawn(io, serve(acceptor, router), [&](std::exception_ptr, Error e) {
    result = std::move(e);
    io.stop();
  });
  io.run();
  return result;
}

}  // namespace platform::http
