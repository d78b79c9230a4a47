#include "gripd/grip/jwt.hpp"
#include "gripd/grip/publish.hpp"
#include "gripd/grip/publish_auth.hpp"
#include "gripd/intermediary.hpp"
#include "gripd/origin.hpp"
#include "platform/core/log.hpp"
#include "platform/http/server/plain_response.hpp"

namespace gripd {

namespace asio = boost::asio;
namespace http = platform::http;
namespace log = platform::log;

namespace {

// Large enough for any sensible batch, small enough that a runaway
// publisher cannot make the intermediary buffer without end.
constexpr std::size_t publishBodyLimit = 16 << 20;

}  // namespace

asio::awaitable<void> servePublish(Intermediary& intermediary, http::ResponseWriter& w, http::Request& r) {
  // Before anything else, so that nobody without the key learns more than
  // that the endpoint wants one, and nothing of their body is read.
  if (auto denied = authorizePublisher(r.header, intermediary.settings.publishKey, jwt::now()); denied.reason) {
    log::line(denied.status == 401 ? "publish refused: unauthorized:" : "publish refused:", denied.reason);
    if (denied.status == 401) w.header().set("WWW-Authenticate", "Bearer");
    co_await http::writePlainText(w, denied.status, denied.reason.text());
    co_return;
  }
  if (r.method != "POST") {
    w.header().set("Allow", "POST");
    co_await http::writePlainText(w, 405, "publish with POST");
    co_return;
  }
  WholeBody body = co_await readAll(*r.body, publishBodyLimit);
  if (body.error) {
    log::line("publish refused: body:", body.error);
    co_await http::writePlainText(w, body.tooLong ? 413 : 400, "publish body: " + body.error.text());
    co_return;
  }
  auto [items, parseErr] = parsePublish(body.bytes);
  if (parseErr) {
    log::line("publish refused:", parseErr);
    co_await http::writePlainText(w, 400, parseErr.text());
    co_return;
  }
  std::size_t count = items.size();
  std::size_t reached = co_await intermediary.hub.publish(std::move(items));
  log::line("published", count, "items to", reached, "held requests");
  co_await http::writePlainText(w, 200, "Published");
}

}  // namespace gripd
