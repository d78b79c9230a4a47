/*
 * Performs one HTTP exchange under a single time limit that covers both the request and the
 * reading of the response body. When the limit passes, a callback sets a shared flag and cancels
 * the request, which wakes the waiting coroutine. The coroutine consults that flag before it
 * trusts any error, so a cancelled request is reported as a timeout.
 */
#include "rig/run/exchange.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/core/cancel.hpp"
#include "platform/core/deadline.hpp"
#include "platform/http/client/client.hpp"
#include "platform/io/body.hpp"

namespace rig {

namespace asio = boost::asio;
using platform::Error;

namespace {

// A request body held in memory.
class TextBody final : public platform::Body {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  std::size_t size() const { return text_.size(); }
  // The end is reported together with the last bytes, not by a further read: 10 bytes through a
  // 4-byte buffer come as 4, 4, then 2 with eof.
  asio::awaitable<platform::ReadResult> read(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), text_.size() - offset_);
    std::memcpy(buffer.data(), text_.data() + offset_, n);
    offset_ += n;
    co_return platform::ReadResult{n, offset_ == text_.size() ? Error::eof() : Error()};
  }

 private:
  std::string text_;
  std::size_t offset_ = 0;
};

// Whole seconds are shown as such: 2000 gives "2 s", 1500 gives "1500 ms".
std::string duration(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

asio::awaitable<std::pair<Reply, Error>> exchange(std::string method, std::string url, std::string body,
                                                  std::chrono::milliseconds limit, platform::HeaderSet header,
                                                  std::size_t keep) {
  TextBody requestBody(std::move(body));
  platform::http::ClientRequest request;
  request.method = std::move(method);
  request.url = url;
  request.header = std::move(header);
  if (requestBody.size() > 0) {
    request.header.set("Content-Type", "application/json");
    request.contentLength = static_cast<std::int64_t>(requestBody.size());
    // The request only points at the body, which therefore lives in this coroutine until the
    // exchange is over.
    request.body = &requestBody;
  }

  // The client's own connect limit is long; an exchange that hangs is cut here.
  auto executor = co_await asio::this_coro::executor;
  auto timedOut = std::make_shared<bool>(false);
  std::optional<platform::Deadline> deadline;
  // The cancel handle is captured now because the request is moved away below.
  deadline.emplace(executor, limit, [executor, cancel = request.cancel, timedOut] {
    *timedOut = true;
    asio::post(executor, [cancel]() mutable { cancel.fire(); });
  });
  auto [response, error] = co_await platform::http::roundTrip(std::move(request));
  // After a timeout the error is just the cancellation, so it falls through to the timeout answer
  // at the end.
  if (error && !*timedOut) co_return std::pair{Reply{}, error.wrap(url + ": ")};
  Reply reply{response.status, response.reason, {}};
  char buffer[16384];
  Error broken;
  while (!*timedOut && response.body && reply.text.size() < keep) {
    platform::ReadResult got = co_await response.body->read(buffer);
    // Bytes are kept before the error is looked at, since a read can bring both.
    reply.text.append(buffer, got.n);
    if (got.error.isEof()) break;
    if (got.error) {
      broken = got.error.wrap(url + ": ");
      break;
    }
  }
  // The deadline is dropped before the last look at the flag, its work being done. A flag set
  // during the final read still makes this a timeout.
  deadline.reset();
  if (*timedOut) co_return std::pair{Reply{}, Error(url + ": no answer within " + duration(limit))};
  co_return std::pair{std::move(reply), broken};
}

}  // namespace rig
