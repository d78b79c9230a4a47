// The stream origin: answers "/stream" with the hold instructions and nothing else.

#include "cmd/server/stream_handler.hpp"
#include "platform/core/limits.hpp"
#include "platform/core/log.hpp"
#include "platform/http/server.hpp"

using namespace platform;

int main() {
  raiseOpenFileLimit();
  log::setPrefix(log::Prefix::TimeOfDay);
  http::defaultRouter().handle("/stream", streamHandler);
  log::line("serving on port 8080...");
  Error error = http::listenAndServe(":8080", http::defaultRouter());
  log::fatal(error);
}
