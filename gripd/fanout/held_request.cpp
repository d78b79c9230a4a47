#include "gripd/fanout/held_request.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

#include "gripd/fanout/held_stream.hpp"
#include "gripd/origin.hpp"
#include "platform/core/log.hpp"

namespace gripd {

namespace asio = boost::asio;
namespace http = platform::http;
namespace log = platform::log;

namespace {

// The origin's status and fields as the caller is to see them: no hold
// instructions and no framing of the origin's own connection.
void writeOriginHeader(const http::ClientResponse& origin, http::ResponseWriter& w) {
  platform::HeaderSet header = origin.header;
  dropGripFields(header);
  dropHopByHop(header);
  header.del("Content-Length");
  w.header().addAll(header);
  w.writeHeader(origin.status);
}

// A held response's subscriber, which learns of its caller's going away.
// The signal may fire on any thread, so the news is posted to the holder's
// own executor, and only while the subscriber is still there.
struct Held {
  std::shared_ptr<Subscriber> subscriber;
  platform::Cancel::Registration callerGone;
};

asio::awaitable<Held> subscribe(std::size_t queueLimit, http::Request& r) {
  auto executor = co_await asio::this_coro::executor;
  Held held{std::make_shared<Subscriber>(executor, HoldMode::Response, queueLimit), {}};
  std::weak_ptr<Subscriber> weak = held.subscriber;
  r.watchClose();
  held.callerGone = r.cancel.onFire([executor, weak] {
    asio::post(executor, [weak] {
      if (auto subscriber = weak.lock()) subscriber->endWait();
    });
  });
  co_return held;
}

asio::awaitable<platform::Error> writeChunk(http::ResponseWriter& w, std::string_view bytes) {
  if (platform::Error err = co_await w.write(bytes)) co_return err;
  co_return co_await w.flush();
}

}  // namespace

asio::awaitable<void> serveHeldStream(Hub& hub, std::size_t queueLimit, const HoldInstruction& hold,
                                      http::ClientResponse& origin, std::string originBody, http::ResponseWriter& w) {
  // Subscribed before the first byte leaves, so that a publication made as
  // soon as the caller sees the response's header is never missed; what
  // comes meanwhile is queued.
  auto stream = std::make_shared<HeldStream>(co_await asio::this_coro::executor, hub, queueLimit, hold);
  stream->subscriber().onOverflow([&w] { w.abort(); });
  writeOriginHeader(origin, w);
  platform::Error err = co_await writeChunk(w, originBody);
  if (!err) err = w.detach(stream->response());
  if (err) {
    if (stream->subscriber().overflowed()) stream->logOverflow();
    co_return;
  }
  // From here on the stream costs no frame of the server's or of this
  // handler's while it waits.
  stream->start();
}

asio::awaitable<void> serveHeldResponse(Hub& hub, std::size_t queueLimit, const HoldInstruction& hold,
                                        http::ClientResponse& origin, std::string originBody, http::ResponseWriter& w,
                                        http::Request& r) {
  Held held = co_await subscribe(queueLimit, r);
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
    log::line("held response on", subscriber.channelNames(), "got a publication larger than", queueLimit,
              "bytes: closing");
    w.abort();
    co_return;
  }
  if (!item) {
    writeOriginHeader(origin, w);
    // The response's last write: a failed one leaves nothing to undo.
    (void)co_await w.write(originBody);
    co_return;
  }
  const ResponseFormat& response = *item->response;
  w.header().addAll(response.headers);
  // Fields of one connection, which the publisher's never is.
  dropHopByHop(w.header());
  w.header().del("Content-Length");
  w.writeHeader(response.code, response.reason);
  // The response's last write: a failed one leaves nothing to undo.
  (void)co_await w.write(response.body);
}

}  // namespace gripd
