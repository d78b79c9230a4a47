// proxy: relays the response of a fixed upstream to its callers line by line.

#include "cmd/proxy/handler.hpp"
#include "platform/core/limits.hpp"
#include "platform/core/log.hpp"
#include "platform/http/server.hpp"

int main() {
  namespace http = platform::http;
  namespace log = platform::log;

  platform::raiseOpenFileLimit();
  log::setPrefix(log::Prefix::TimeOfDay);
  http::defaultRouter().handle("/foo-proxy", proxy::handler);
  log::line("serving on port 8081...");
  platform::Error error = http::listenAndServe(":8081", http::defaultRouter());
  log::fatal(error);
}
