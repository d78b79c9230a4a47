#include "held_request.hpp"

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

std::string channelList(const HoldInstruction& hold) {
  std::string names;
  for (const auto& channel : hold.channels) names += (names.empty() ? "" : ",") + channel.name;
  return names;
}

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

asio::awaitable<platform::Error> writeChunk(http::ResponseWriter& w, std::string_view bytes) {
  if (platform::Error err = co_await w.write(bytes)) co_return err;
  co_return co_await w.flush();
}

// The held stream's own socket as the outlet of its subscriber: while the
// holder waits, a publication is sent straight from the publish, in one
// non-blocking send of the chunk framed once for every subscriber (the
// hub's SendBatch sends many subscribers' at once). Only a
// socket that would block wakes the holder, which then sends what is left
// and what queued meanwhile, in order.
//
// bench/fanout.sh, 18,000 streams, 10 publications, on a shared 2-core
// machine: gripd's CPU per delivery went from 12.1 us (a wake through a
// timer, a resume, a chunk framed and flushed per subscriber; nginx's pub/sub
// module 12.3 us in the same run) to 9.2-10.4 us (the module 11.1 us), most
// of it now the kernel's send.
class StreamOutlet final : public Outlet {
 public:
  // `stamp`: note when each publication went out, for keep-alives.
  StreamOutlet(http::ResponseWriter& w, bool stamp) : w_(w), stamp_(stamp) {}

  Send prepare(const Item& item) override {
    if (item.stream->close) return {};
    std::string_view bytes = framing(w_, *item.stream);
    auto [socket, decided] = w_.framedNowSocket(bytes);
    if (socket < 0) return {-1, {}, taken(decided)};
    return {socket, bytes};
  }

  Taken sent(const Item& item, std::size_t count, const boost::system::error_code& error) override {
    return taken(w_.framedNowSent(framing(w_, *item.stream), count, error));
  }

  static std::string_view framing(const http::ResponseWriter& w, const StreamFormat& stream) {
    return w.chunked() ? stream.chunk : stream.content;
  }

  std::chrono::steady_clock::time_point lastSent = std::chrono::steady_clock::now();

 private:
  Taken taken(http::ResponseWriter::Sent sent) {
    switch (sent) {
      case http::ResponseWriter::Sent::Whole: break;
      case http::ResponseWriter::Sent::Part: return Taken::Part;
      case http::ResponseWriter::Sent::None: return Taken::None;
    }
    if (stamp_) lastSent = std::chrono::steady_clock::now();
    return Taken::Whole;
  }

  http::ResponseWriter& w_;
  bool stamp_;
};

}  // namespace

asio::awaitable<void> serveHeldStream(Hub& hub, std::size_t queueLimit, const HoldInstruction& hold,
                                      http::ClientResponse& origin, std::string originBody, http::ResponseWriter& w,
                                      http::Request& r) {
  Held held = co_await subscribe(HoldMode::Stream, queueLimit, r);
  Subscriber& subscriber = *held.subscriber;
  // Subscribed before the first byte leaves, so that a publication made as
  // soon as the caller sees the response's header is never missed.
  Subscription subscription(hub, subscriber, hold.channels);
  subscriber.onOverflow([&w] { w.abort(); });
  // A stream may be held for hours: nothing of the request is kept.
  r.header = platform::HeaderSet();

  writeOriginHeader(origin, w);
  // Nor of the origin's response.
  origin = http::ClientResponse();
  platform::Error err = co_await writeChunk(w, originBody);
  originBody = std::string();
  std::string keepAlive = hold.keepAlive && !hold.keepAlive->data.empty()
                              ? (w.chunked() ? http::ResponseWriter::frameChunk(hold.keepAlive->data)
                                             : hold.keepAlive->data)
                              : std::string();
  StreamOutlet outlet(w, hold.keepAlive.has_value());
  while (!err && !subscriber.ended() && !subscriber.overflowed()) {
    if (w.hasUnsent()) {
      err = co_await w.flush();
      continue;
    }
    auto item = subscriber.pop();
    if (item && item->stream->close) co_return;
    if (item) {
      err = co_await w.sendFramed(StreamOutlet::framing(w, *item->stream));
      outlet.lastSent = std::chrono::steady_clock::now();
      continue;
    }
    auto waitFor = std::chrono::steady_clock::duration::max();
    if (hold.keepAlive) {
      auto silence = std::chrono::steady_clock::now() - outlet.lastSent;
      if (silence >= hold.keepAlive->timeout) {
        err = co_await w.sendFramed(keepAlive);
        outlet.lastSent = std::chrono::steady_clock::now();
        continue;
      }
      waitFor = hold.keepAlive->timeout - silence;
    }
    subscriber.setOutlet(&outlet);
    co_await subscriber.wait(waitFor);
    subscriber.setOutlet(nullptr);
  }
  if (subscriber.overflowed()) {
    log::line("subscriber", subscriber.number(), "on", channelList(hold), "fell more than", queueLimit,
              "bytes behind: closing its connection");
    w.abort();
  }
}

asio::awaitable<void> serveHeldResponse(Hub& hub, std::size_t queueLimit, const HoldInstruction& hold,
                                        http::ClientResponse& origin, std::string originBody, http::ResponseWriter& w,
                                        http::Request& r) {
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
    writeOriginHeader(origin, w);
    co_await w.write(originBody);
    co_return;
  }
  const ResponseFormat& response = *item->response;
  w.header().addAll(response.headers);
  w.header().del("Content-Length");
  w.header().del("Transfer-Encoding");
  w.writeHeader(response.code, response.reason);
  co_await w.write(response.body);
}

}  // namespace testbed
