#include "cmd/client/client.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/core/log.hpp"
#include "platform/http/client/client.hpp"
#include "platform/io/event_stream.hpp"

namespace log = platform::log;
using platform::Error;

namespace {

constexpr std::chrono::microseconds linesWithin{500};

// Logs every block of the stream until it ends, fails or `cancel` fires. A
// frame of its own, made once the stream is open, so that the streams still
// connecting do not hold it. The reader's steps are taken here rather than
// through its next(), so that a waiting stream holds no frame of the reader's.
// The lines of one pass of the thread's loop leave in one write call, as one
// write per event line costs the client most of its CPU (bench/fanout.sh);
// and those of the passes within half a millisecond, as a pass at a high
// rate holds some three entries, and a message each cost the rig reading
// them more CPU than the entries' own handling (bench/rig.sh's high-rate
// run). The rig reads its clients on a half-millisecond grid anyway.
// The stream's last line, whichever way it ends, is written at once, with
// whatever the thread still has pending. What ended the stream goes to
// `error`, which the caller's frame holds: a returned one would be held twice.
boost::asio::awaitable<void> readEvents(std::int64_t id, platform::Body& body, const platform::Cancel& cancel,
                                        Error& error) {
  platform::EventReader reader(body);
  log::Batch lines;
  for (;;) {
    if (cancel.fired()) {
      lines.write();
      error = Error::canceled();
      co_return;
    }
    lines.line("waiting for event");
    lines.writeSoon(co_await boost::asio::this_coro::executor, linesWithin);
    platform::EventRead event;
    while (!reader.ready(event)) {
      std::span<char> buffer = reader.readBuffer();
      reader.received(buffer, co_await body.read(buffer));
    }
    if (event.error.isEof()) {
      log::line("Got EOF");
      co_return;
    }
    if (event.error) {
      // The reader would report the same failure on every later read, so the
      // stream ends here with it.
      log::line("err reading event: ", event.error);
      error = event.error;
      co_return;
    }
    lines.format("client %d got event: %s \n", id, event.block);
  }
}

}  // namespace

std::unique_ptr<Client> newClient(std::int64_t id, std::shared_ptr<const std::string> url) {
  return std::make_unique<Client>(Client{id, std::move(url)});
}

boost::asio::awaitable<Error> Client::readStream(const platform::Cancel& cancel) const {
  if (Error error = platform::http::parseRequestUrl(*url)) co_return error.wrap("failed to create request: ");

  platform::http::ClientResponse response;
  Error error;
  co_await platform::http::get(*url, cancel, response, error);
  if (error) co_return error.wrap("failed to make request: ");
  if (response.status != 200) co_return Error("non 200 status code, code=" + std::to_string(response.status));
  // Only the body is kept while the stream is read.
  std::unique_ptr<platform::Body> body = std::move(response.body);
  response = platform::http::ClientResponse();
  co_await readEvents(id, *body, cancel, error);
  co_return error;
}
