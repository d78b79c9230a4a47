/*
 * Builds the JSON message for one event on a channel and sends it as an HTTP POST, with one
 * deadline spanning the request and the reading of the reply. publish is a coroutine that lends
 * its text to the client as a TextBody and resolves to an empty Error for a 2xx status. Other
 * outcomes become a message naming the URL, with the reply's text condensed by shortText when the
 * server refused.
 */
#include "publisher.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/io/body.hpp"
#include "platform/core/cancel.hpp"
#include "platform/core/deadline.hpp"
#include "platform/http/client/client.hpp"

namespace rig {

namespace asio = boost::asio;
namespace json = boost::json;
using platform::Error;

namespace {

// A request body held in memory.
class TextBody final : public platform::Body {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  std::size_t size() const { return text_.size(); }
  // The end is reported together with the last bytes, not by a further call: 1500 bytes read
  // through a 1024-byte buffer come as 1024 without an error, then 476 with eof. An empty text
  // gives 0 bytes and eof at once.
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

// A response body as one line of a message: markup left out, every run of
// white space one blank, cut after 200 bytes.
std::string shortText(const std::string& body) {
  std::string text;
  bool inTag = false;
  for (char c : body) {
    // Each character of a tag counts as a blank, so words on either side of it stay apart:
    // "<h1>Bad</h1><p>key" becomes "Bad key".
    if (c == '<') inTag = true;
    if (inTag) {
      if (c == '>') inTag = false;
      c = ' ';
    }
    bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (space && (text.empty() || text.back() == ' ')) continue;
    text += space ? ' ' : c;
  }
  if (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

}  // namespace

std::string publishBody(std::string_view channel, std::string_view content) {
  json::object stream{{"content", content}};
  json::object item{{"channel", channel}, {"formats", json::object{{"http-stream", std::move(stream)}}}};
  return json::serialize(json::object{{"items", json::array{std::move(item)}}});
}

asio::awaitable<Error> publish(std::string url, std::string key, std::string body, std::chrono::milliseconds limit) {
  // request.body is only a pointer to this object, so it must live in the coroutine's frame until
  // the exchange is over.
  TextBody requestBody(std::move(body));
  platform::http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.header.set("Content-Type", "application/json");
  if (!key.empty()) request.header.set("Authorization", "Bearer " + key);
  request.contentLength = static_cast<std::int64_t>(requestBody.size());
  request.body = &requestBody;

  // The client's own connect limit is long; a publish that hangs is cut here.
  auto executor = co_await asio::this_coro::executor;
  // Shared ownership keeps the flag valid for the deadline's callback, whichever of the two is
  // destroyed first.
  auto timedOut = std::make_shared<bool>(false);
  std::optional<platform::Deadline> deadline;
  // `cancel` is copied here because the request is moved into roundTrip below.
  deadline.emplace(executor, limit, [executor, cancel = request.cancel, timedOut] {
    *timedOut = true;
    asio::post(executor, [cancel]() mutable { cancel.fire(); });
  });
  auto [response, error] = co_await platform::http::roundTrip(std::move(request));
  std::string text;
  char buffer[1024];
  // Only the start of the reply is wanted, for the refusal message. A read error merely ends the
  // loop, since the status decides the outcome.
  while (!error && response.body && text.size() < 1000) {
    platform::ReadResult got = co_await response.body->read(buffer);
    text.append(buffer, got.n);
    if (got.error) break;
  }
  deadline.reset();

  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  // Tested before `error`, because a fired cancel may surface as an error too and the caller
  // should hear of the time limit. The limit is shown in whole seconds, so 1500 ms reads as 1 s.
  if (*timedOut) co_return Error("publish to " + url + ": no answer within " + std::to_string(seconds) + " s");
  if (error) co_return Error("publish to " + url + ": " + error.text());
  if (response.status < 200 || response.status > 299) {
    co_return Error("publish to " + url + " refused: " + std::to_string(response.status) + " " + response.reason +
                    (text.empty() ? "" : ": " + shortText(text)));
  }
  co_return Error();
}

}  // namespace rig
