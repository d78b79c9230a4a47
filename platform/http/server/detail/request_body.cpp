#include "platform/http/server/detail/request_body.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <chrono>
#include <string>

namespace platform::http::detail {

namespace bhttp = boost::beast::http;

namespace {

// The most that a chunk's size line with its extensions, or the last chunk's
// line with the trailer fields after it, may take: the parser keeps them
// whole in the connection's buffer until they end.
constexpr std::size_t kChunkFramingLimit = 8 * 1024;
// The most one read of a body asks for.
constexpr std::size_t kBodyReadSize = 64 * 1024;
// An unread request body is skipped to keep the connection while it takes
// no more than this many bytes on the wire, framing included, and this long.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(5);

// "10 s", or "300 ms" for a limit that is not whole seconds.
std::string durationText(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

bool wantsContinue(const Request& r, const RequestParser& parser) {
  return r.version == 11 && !parser.is_done() && boost::beast::iequals(r.header.get("Expect"), "100-continue");
}

// Hands the parser what the connection's buffer holds, reading more from
// the socket until it takes a step: body bytes into its target, the end of
// the body, or a failure. `consumed` counts the bytes it took off the wire.
asio::awaitable<Error> readSome(Connection& c, RequestParser& parser, std::size_t& consumed) {
  for (;;) {
    if (c.buffer.size() > 0) {
      boost::system::error_code ec;
      std::size_t used = parser.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      consumed += used;
      if (!ec || ec == bhttp::error::need_buffer) co_return Error();
      if (ec != bhttp::error::need_more) co_return Error(ec.message());
      // Only framing waits for more while bytes are there.
      if (c.buffer.size() > kChunkFramingLimit)
        co_return Error("chunk size line or trailer longer than " + std::to_string(kChunkFramingLimit) + " bytes");
    }
    auto [ec, n] =
        co_await c.socket.async_read_some(c.buffer.prepare(boost::beast::read_size(c.buffer, kBodyReadSize)), useTuple);
    c.buffer.commit(n);
    if (ec == asio::error::eof) co_return Error::unexpectedEof();
    if (ec) co_return Error(ec.message());
  }
}

}  // namespace

// The caller's close can be watched once the body has been read: what it
// sends after that belongs to its next request.
RequestBody::RequestBody(Connection& c, RequestParser* parser, const Request& request)
    : c_(c), parser_(parser), continuePending_(parser && wantsContinue(request, *parser)) {
  if (!unread()) c_.closeWatch.bodyRead();
}

void RequestBody::startLimit() {
  if (due_ || c_.limits.body.count() == 0) return;
  due_.emplace(c_.socket.get_executor(), c_.limits.body, [this] {
    late_ = true;
    boost::system::error_code ignored;
    c_.socket.cancel(ignored);
  });
}

asio::awaitable<ReadResult> RequestBody::read(std::span<char> buffer) {
  if (failure_) co_return ReadResult{0, *failure_};
  if (buffer.empty()) co_return ReadResult{};
  if (unread()) startLimit();
  if (continuePending_) {
    continuePending_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c_.socket, asio::buffer(kContinue), useTuple);
    if (ec) co_return fail(Error(ec.message()));
  }
  while (unread()) {
    parser_->bodyTarget(buffer);
    std::size_t consumed = 0;
    Error error;
    if (!late_) error = co_await readSome(c_, *parser_, consumed);
    std::size_t n = buffer.size() - parser_->bodyRoom();
    if (late_) co_return fail(Error("request body not whole within " + durationText(c_.limits.body)), n);
    if (error) co_return fail(error, n);
    if (!unread()) {
      due_.reset();
      c_.closeWatch.bodyRead();
    }
    if (n > 0) co_return ReadResult{n, Error()};
  }
  co_return ReadResult{0, Error::eof()};
}

ReadResult RequestBody::fail(Error error, std::size_t n) {
  failure_ = std::move(error);
  return ReadResult{n, *failure_};
}

asio::awaitable<bool> skipUnreadBody(Connection& c, RequestParser& parser) {
  bool late = false;
  Deadline due(c.socket.get_executor(), kDrainTime, [&c, &late] {
    late = true;
    boost::system::error_code ignored;
    c.socket.cancel(ignored);
  });
  std::array<char, 8192> scratch;
  std::size_t consumed = 0;
  while (!parser.is_done()) {
    if (consumed > kDrainLimit) co_return false;
    parser.bodyTarget(scratch);
    Error error = co_await readSome(c, parser, consumed);
    if (error || late) co_return false;
  }
  co_return true;
}

}  // namespace platform::http::detail
