#include "platform/http/server/detail/request_body.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include <array>

namespace platform::http::detail {

namespace bhttp = boost::beast::http;

namespace {

// An unread request body up to this size is skipped to keep the connection.
constexpr std::size_t kDrainLimit = 256 * 1024;

bool wantsContinue(const Request& r, const RequestParser& parser) {
  return r.version == 11 && !parser.is_done() && boost::beast::iequals(r.header.get("Expect"), "100-continue");
}

}  // namespace

// The caller's close can be watched once the body has been read: what it
// sends after that belongs to its next request.
RequestBody::RequestBody(Connection& c, RequestParser* parser, const Request& request)
    : c_(c), parser_(parser), continuePending_(parser && wantsContinue(request, *parser)) {
  if (!unread()) c_.closeWatch.bodyRead();
}

asio::awaitable<ReadResult> RequestBody::read(std::span<char> buffer) {
  if (failure_) co_return ReadResult{0, *failure_};
  if (buffer.empty()) co_return ReadResult{};
  if (continuePending_) {
    continuePending_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(c_.socket, asio::buffer(kContinue), useTuple);
    if (ec) co_return fail(Error(ec.message()));
  }
  while (unread()) {
    parser_->bodyTarget(buffer);
    auto [ec, ignored] = co_await bhttp::async_read_some(c_.socket, c_.buffer, *parser_, useTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t n = buffer.size() - parser_->bodyRoom();
    if (ec) {
      bool cut = ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream;
      co_return fail(cut ? Error::unexpectedEof() : Error(ec.message()), n);
    }
    if (!unread()) c_.closeWatch.bodyRead();
    if (n > 0) co_return ReadResult{n, Error()};
  }
  co_return ReadResult{0, Error::eof()};
}

ReadResult RequestBody::fail(Error error, std::size_t n) {
  failure_ = std::move(error);
  return ReadResult{n, *failure_};
}

asio::awaitable<bool> skipUnreadBody(Connection& c, RequestParser& parser) {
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

}  // namespace platform::http::detail
