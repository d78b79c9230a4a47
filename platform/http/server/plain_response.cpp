#include "platform/http/server/plain_response.hpp"

#include <string>

namespace platform::http {

boost::asio::awaitable<void> writePlainText(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  // The response's last write: a failed one leaves nothing to undo.
  (void)co_await w.write(std::string(text) + "\n");
}

}  // namespace platform::http
