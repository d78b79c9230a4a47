#include "stream.hpp"

#include <time.h>

#include <memory>
#include <span>
#include <string>

#include "platform/http/client/client.hpp"
#include "platform/io/event_stream.hpp"
#include "platform/io/receive_stamp.hpp"

namespace rig::engine::detail {

namespace {

using platform::Error;

// The GET in a frame of its own, gone once the stream is open: a held stream
// keeps only its body. `status` 0 when the GET failed.
boost::asio::awaitable<void> open(const std::string& url, const platform::Cancel& cancel,
                                  std::unique_ptr<platform::Body>& body, int& status, Error& error) {
  platform::http::ClientResponse response;
  co_await platform::http::get(url, cancel, response, error);
  if (error) co_return;
  status = response.status;
  if (status == 200) body = std::move(response.body);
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

// One frame for the whole hold; the reader's steps are taken here, so that a
// waiting stream holds no frame of the reader's.
boost::asio::awaitable<void> holdStream(Shard& shard, std::uint32_t local) {
  std::unique_ptr<platform::Body> body;
  Error error;
  int status = 0;
  co_await open(shard.urlOf(local), shard.cancelSignal(), body, status, error);
  if (error) {
    shard.failed(local, "failed to make request: " + error.text());
    co_return;
  }
  if (status != 200) {
    shard.failed(local, "non 200 status code, code=" + std::to_string(status));
    co_return;
  }
  shard.opened(local);
  platform::EventReader reader(*body);
  Arrival arrival;
  for (;;) {
    if (shard.cancelSignal().fired()) {
      error = Error::canceled();
      break;
    }
    platform::EventRead event;
    while (!reader.ready(event)) {
      std::span<char> buffer = reader.readBuffer();
      // Bytes that came with the response's header carry no stamp: whatever
      // another stream's read left here must not be taken for theirs.
      platform::lastReceiveStamp().kernel = false;
      reader.received(buffer, co_await body->read(buffer));
      arrival = arrivalOfLastRead();
    }
    if (event.error) {
      error = event.error;
      break;
    }
    shard.block(local, event.block, arrival);
    // The socket the last stamped read took is this stream's until it next waits.
    if (shard.traced(local))
      shard.trace(local, event.block, arrival, arrival.kernel ? connectionOf(platform::lastReceiveStamp().fd) : "");
  }
  shard.ended(local, error);
}

}  // namespace rig::engine::detail
