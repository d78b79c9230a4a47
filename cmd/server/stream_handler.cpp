/*
 * Fills in three header fields and finishes without writing a status or body itself.
 */
#include "cmd/server/stream_handler.hpp"

boost::asio::awaitable<void> streamHandler(platform::http::ResponseWriter& w, platform::http::Request&) {
  w.header().add("Content-Type", "text/event-stream");
  w.header().add("Grip-Hold", "stream");
  w.header().add("Grip-Channel", "test");
  co_return;
}
