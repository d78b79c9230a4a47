#include "cmd/proxy/handler.hpp"

#include <string>
#include <string_view>

#include "cmd/proxy/upstream.hpp"
#include "platform/core/log.hpp"
#include "platform/http/client/client.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/server/plain_response.hpp"
#include "platform/io/line_reader.hpp"

namespace proxy {

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace log = platform::log;
using platform::Error;

// Tells the operator on standard output that a relay has ended, however it did.
struct LeaveNotice {
  LeaveNotice() = default;
  LeaveNotice(const LeaveNotice&) = delete;
  LeaveNotice& operator=(const LeaveNotice&) = delete;
  ~LeaveNotice() { log::out("left handler func"); }
};

// Relays until the body ends or fails; returns that end.
asio::awaitable<Error> relayLines(http::ResponseWriter& w, platform::Body& body) {
  platform::LineReader reader(body);
  std::string chunk;
  for (;;) {
    auto [line, error] = co_await reader.readLine();
    if (error) co_return error;
    log::out("writing to response: ", line);
    // Line and line feed leave in one write and one flush: one chunk per line.
    // A failed write needs no check here, so its error is dropped: the caller's going away fires the
    // request's cancel, and the next upstream read reports it.
    chunk.assign(line);
    chunk += '\n';
    (void)co_await w.write(chunk);
    (void)co_await w.flush();
  }
}

}  // namespace

asio::awaitable<void> handler(http::ResponseWriter& w, http::Request& r) {
  LeaveNotice leave;
  log::line("/foo-proxy");
  log::line("making request");
  auto [response, error] = co_await http::roundTrip(upstreamRequest(r));
  if (error.isCanceled()) {
    log::print("failed to read bytes: ", error);
    w.abort();
    co_return;
  }
  if (error) {
    log::line(error);
    co_await http::writePlainText(w, 502, "502 bad gateway");
    co_return;
  }
  log::line("response headers: ", render(response.header));
  log::out("reading buffer");
  Error end = co_await relayLines(w, *response.body);
  log::print("failed to read bytes: ", end);
  // Only a clean end finishes the response in order. A cut upstream stream
  // cuts the caller's too, so that it cannot take the lines for a whole
  // response; a caller that went away is owed nothing more.
  if (!end.isEof()) w.abort();
}

}  // namespace proxy
