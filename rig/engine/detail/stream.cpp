#include "rig/engine/detail/stream.hpp"

#include <time.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "platform/http/client/client.hpp"
#include "platform/io/event_stream.hpp"
#include "platform/io/receive_stamp.hpp"

namespace rig::engine::detail {

namespace {

using platform::Error;

// The first line of a refusal's body, which says why (an intermediary's
// "Accept service unavailable."), up to 200 bytes: empty when there is none.
boost::asio::awaitable<std::string> firstLine(platform::Body& body) {
  constexpr std::size_t most = 200;
  std::string text;
  char buffer[256];
  while (text.size() < most && text.find('\n') == std::string::npos) {
    auto [n, error] = co_await body.read(std::span<char>(buffer, sizeof buffer));
    text.append(buffer, n);
    if (error) break;
  }
  text = text.substr(0, std::min(text.find('\n'), most));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  co_return text;
}

// The GET in a frame of its own, gone once the stream is open: a held stream
// keeps only its body. `status` 0 when the GET failed.
boost::asio::awaitable<void> open(const std::string& url, const platform::Cancel& cancel,
                                  std::unique_ptr<platform::Body>& body, int& status, std::string& reason,
                                  Error& error) {
  platform::http::ClientResponse response;
  co_await platform::http::get(url, cancel, response, error);
  if (error) co_return;
  status = response.status;
  if (status == 200) {
    body = std::move(response.body);
  } else if (response.body) {
    reason = co_await firstLine(*response.body);
  }
}

std::int64_t nanosOf(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The arrival of the bytes the latest body read took: the kernel's stamp,
// moved from the realtime clock onto the steady one by their difference now,
// or the moment of the read where the kernel gave none.
Arrival arrivalOfLastRead() {
  Arrival arrival;
  arrival.nanos = Clock::now().time_since_epoch().count();
  platform::ReceiveStamp& stamp = platform::lastReceiveStamp();
  if (!stamp.kernel) return arrival;
  stamp.kernel = false;
  timespec realNow{};
  clock_gettime(CLOCK_REALTIME, &realNow);
  std::int64_t waited = nanosOf(realNow) - nanosOf(stamp.realtime);
  // A stamp from the future is the realtime clock stepping: the read time is all there is.
  if (waited < 0) return arrival;
  arrival.kernel = true;
  arrival.realtimeNanos = nanosOf(stamp.realtime);
  arrival.backlogNanos = waited;
  arrival.nanos -= waited;
  return arrival;
}

}  // namespace

// A long-poll client: counted open as its first poll goes out (nothing comes
// back before a publication), then each answer is one event's block, or the
// origin's "timeout" after the hold's limit, and the next poll goes out as
// soon as it is in.
boost::asio::awaitable<void> holdPolls(Shard& shard, std::uint32_t local) {
  platform::Cancel cancel = shard.cancelFor(local);
  shard.opened(local);
  Error error;
  while (!cancel.fired()) {
    std::unique_ptr<platform::Body> body;
    int status = 0;
    std::string reason;
    shard.pollSent(local);
    co_await open(shard.urlOf(local), cancel, body, status, reason, error);
    if (error) break;
    if (status != 200) {
      error = Error("non 200 status code, code=" + std::to_string(status) + (reason.empty() ? "" : ": " + reason));
      break;
    }
    std::string answer;
    Arrival arrival;
    char buffer[4096];
    for (;;) {
      platform::lastReceiveStamp().kernel = false;
      auto [n, readError] = co_await body->read(std::span<char>(buffer, sizeof buffer));
      answer.append(buffer, n);
      if (n > 0) arrival = arrivalOfLastRead();
      if (readError.isEof()) break;
      if (readError || answer.size() > 65536) {
        error = readError ? readError : Error("an answer over 64 KiB");
        break;
      }
    }
    if (error) break;
    if (answer == "timeout\n") continue;
    // The block as published, without the blank line that ends it.
    std::string_view block(answer);
    if (block.size() >= 2 && block.substr(block.size() - 2) == "\n\n") block.remove_suffix(2);
    shard.block(local, block, arrival);
  }
  if (cancel.fired()) error = Error::canceled();
  shard.ended(local, error);
}

// The stream's GET and the failure of it, in a frame that is gone once the
// stream is open, so that a held stream's frame keeps none of it: null when
// it failed, which the shard has been told.
boost::asio::awaitable<std::unique_ptr<platform::Body>> openStream(Shard& shard, std::uint32_t local,
                                                                   const platform::Cancel& cancel) {
  std::unique_ptr<platform::Body> body;
  Error error;
  int status = 0;
  std::string reason;
  co_await open(shard.urlOf(local), cancel, body, status, reason, error);
  if (error) {
    shard.failed(local, "failed to make request: " + error.text());
    co_return nullptr;
  }
  if (status != 200) {
    shard.failed(local, "non 200 status code, code=" + std::to_string(status) + (reason.empty() ? "" : ": " + reason));
    co_return nullptr;
  }
  co_return body;
}

// One frame for the whole hold, as small as it can be: every held stream
// keeps one through its waits. The reader's steps are taken here, so that a
// waiting stream holds no frame of the reader's; what ended the stream is
// the last read's error.
boost::asio::awaitable<void> holdStream(Shard& shard, std::uint32_t local) {
  if (shard.longPoll()) {
    co_await holdPolls(shard, local);
    co_return;
  }
  platform::Cancel cancel = shard.cancelFor(local);
  std::unique_ptr<platform::Body> body = co_await openStream(shard, local, cancel);
  if (!body) co_return;
  shard.opened(local);
  platform::EventReader reader(*body);
  platform::EventRead event;
  Arrival arrival;
  for (;;) {
    if (cancel.fired()) {
      event.error = Error::canceled();
      break;
    }
    while (!reader.ready(event)) {
      std::span<char> buffer = reader.readBuffer();
      // A read that takes no bytes from the socket (a gzip body's inflating
      // what it already holds) leaves the stamp as it was: whatever another
      // stream's read left here must not be taken for this one's.
      platform::lastReceiveStamp().kernel = false;
      reader.received(buffer, co_await body->read(buffer));
      arrival = arrivalOfLastRead();
    }
    if (event.error) break;
    shard.block(local, event.block, arrival);
    // The socket the last stamped read took is this stream's until it next waits.
    if (shard.traced(local))
      shard.trace(local, event.block, arrival, arrival.kernel ? connectionOf(platform::lastReceiveStamp().fd) : "");
  }
  shard.ended(local, event.error);
}

}  // namespace rig::engine::detail
