#include "held.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

#include "origin.hpp"
#include "platform/log.hpp"

namespace testbed {

namespace asio = boost::asio;
namespace http = platform::http;
namespace log = platform::log;

namespace {

std::string channelList(const Hold& hold) {
  std::string names;
  for (const auto& channel : hold.channels) names += (names.empty() ? "" : ",") + channel.name;
  return names;
}

// The origin's status and fields as the caller is to see them: no hold
// instructions and no framing of the origin's own connection.
void copyHead(const http::ClientResponse& origin, http::ResponseWriter& w) {
  platform::HeaderSet header = origin.header;
  dropGripFields(header);
  dropHopByHop(header);
  header.del("Content-Length");
  for (const auto& [name, values] : header.fields())
    for (const auto& value : values) w.header().add(name, value);
  w.writeHeader(origin.status);
}

// A subscriber that learns of its caller's going away. The signal may fire on
// any thread, so the news is posted to the holder's own executor, and only
// while the subscriber is still there.
struct Held {
  std::shared_ptr<Subscriber> subscriber;
  platform::Cancel::Registration callerGone;
};

asio::awaitable<Held> subscribe(HoldMode mode, std::size_t queueLimit, http::Request& r) {
  auto executor = co_await asio::this_coro::executor;
  Held held{std::make_shared<Subscriber>(executor, mode, queueLimit), {}};
  std::weak_ptr<Subscriber> weak = held.subscriber;
  r.watchClose();
  held.callerGone = r.cancel.onFire([executor, weak] {
    asio::post(executor, [weak] {
      if (auto subscriber = weak.lock()) subscriber->endWait();
    });
  });
  co_return held;
}

asio::awaitable<void> writeChunk(http::ResponseWriter& w, std::string_view bytes, platform::Error& err) {
  err = co_await w.write(bytes);
  if (!err) err = co_await w.flush();
}

}  // namespace

asio::awaitable<void> holdStream(Hub& hub, std::size_t queueLimit, const Hold& hold, http::ClientResponse& origin,
                                 std::string originBody, http::ResponseWriter& w, http::Request& r) {
  Held held = co_await subscribe(HoldMode::Stream, queueLimit, r);
  Subscriber& subscriber = *held.subscriber;
  // Subscribed before the first byte leaves, so that a publication made as
  // soon as the caller sees the answer's head is never missed.
  Subscription subscription(hub, subscriber, hold.channels);
  subscriber.onOverflow([&w] { w.abort(); });

  copyHead(origin, w);
  // A stream may be held for hours: nothing of the origin's answer is kept.
  origin = http::ClientResponse();
  platform::Error err;
  co_await writeChunk(w, originBody, err);
  originBody = std::string();
  auto keepAliveAfter = hold.keepAlive ? std::chrono::steady_clock::duration(hold.keepAlive->timeout)
                                       : std::chrono::steady_clock::duration::max();
  while (!err && !subscriber.ended() && !subscriber.overflowed()) {
    auto item = subscriber.pop();
    if (item && item->stream->close) co_return;
    if (item) {
      co_await writeChunk(w, item->stream->content, err);
    } else if (!co_await subscriber.wait(keepAliveAfter)) {
      co_await writeChunk(w, hold.keepAlive->data, err);
    }
  }
  if (subscriber.overflowed()) {
    log::line("subscriber", subscriber.number(), "on", channelList(hold), "fell more than", queueLimit,
              "bytes behind: closing its connection");
    w.abort();
  }
}

asio::awaitable<void> holdResponse(Hub& hub, std::size_t queueLimit, const Hold& hold, http::ClientResponse& origin,
                                   std::string originBody, http::ResponseWriter& w, http::Request& r) {
  Held held = co_await subscribe(HoldMode::Response, queueLimit, r);
  Subscriber& subscriber = *held.subscriber;
  Subscription subscription(hub, subscriber, hold.channels);

  auto deadline = std::chrono::steady_clock::now() + hold.timeout;
  std::shared_ptr<const Item> item;
  while (!item && !subscriber.ended() && !subscriber.overflowed() && std::chrono::steady_clock::now() < deadline) {
    item = subscriber.pop();
    if (!item) co_await subscriber.wait(deadline - std::chrono::steady_clock::now());
  }
  if (subscriber.ended()) co_return;
  if (subscriber.overflowed()) {
    log::line("held response on", channelList(hold), "got a publication larger than", queueLimit, "bytes: closing");
    w.abort();
    co_return;
  }
  if (!item) {
    copyHead(origin, w);
    co_await w.write(originBody);
    co_return;
  }
  const ResponseFormat& response = *item->response;
  for (const auto& [name, values] : response.headers.fields())
    for (const auto& value : values) w.header().add(name, value);
  w.header().del("Content-Length");
  w.header().del("Transfer-Encoding");
  w.writeHeader(response.code, response.reason);
  co_await w.write(response.body);
}

}  // namespace testbed
