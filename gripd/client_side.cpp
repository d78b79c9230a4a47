#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <optional>

#include "gripd/fanout/held_request.hpp"
#include "gripd/grip/hold_instruction.hpp"
#include "gripd/intermediary.hpp"
#include "gripd/origin.hpp"
#include "platform/core/deadline.hpp"
#include "platform/core/log.hpp"
#include "platform/http/server/plain_response.hpp"

namespace gripd {

namespace asio = boost::asio;
namespace http = platform::http;
namespace log = platform::log;

namespace {

asio::awaitable<void> badGateway(http::ResponseWriter& w, std::string_view why) {
  co_await http::writePlainText(w, 502, "502 Bad Gateway: " + std::string(why));
}

std::string secondsText(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The wait on the origin for one caller: it ends when the caller leaves or
// the origin takes longer than its limit, whichever comes first.
class OriginWait {
 public:
  OriginWait(const asio::any_io_executor& executor, http::Request& caller, std::chrono::steady_clock::duration limit)
      : leaving_(caller.cancel.onFire([cancel = cancel_]() mutable { cancel.fire(); })),
        due_(std::in_place, executor, limit, [this] {
          late_ = true;
          cancel_.fire();
        }) {}
  OriginWait(const OriginWait&) = delete;
  OriginWait& operator=(const OriginWait&) = delete;

  const platform::Cancel& cancel() const { return cancel_; }
  bool late() const { return late_; }
  // The origin has answered in time: from now on only the caller's leaving ends the wait.
  void answered() { due_.reset(); }

 private:
  platform::Cancel cancel_;
  platform::Cancel::Registration leaving_;
  bool late_ = false;
  std::optional<platform::Deadline> due_;
};

asio::awaitable<void> gatewayTimeout(http::ResponseWriter& w, const http::Request& r, const std::string& target,
                                     std::chrono::steady_clock::duration limit) {
  log::line("origin: no response within", secondsText(limit), "to", r.method, target);
  co_await http::writePlainText(w, 504, "504 Gateway Timeout: origin sent no response within " + secondsText(limit));
}

// No hold instructions: the response as the origin gave it, its body streamed
// as it arrives. A body that breaks off cuts the caller's response too, so the
// caller can tell it from a whole one.
asio::awaitable<void> relay(http::ClientResponse& origin, http::ResponseWriter& w) {
  platform::HeaderSet header = origin.header;
  dropHopByHop(header);
  if (origin.contentLength < 0) header.del("Content-Length");
  w.header().addAll(header);
  w.writeHeader(origin.status);
  std::array<char, 16384> buffer;
  for (;;) {
    auto [n, err] = co_await origin.body->read(buffer);
    if (n > 0) {
      if (co_await w.write({buffer.data(), n}) || co_await w.flush()) co_return;
    }
    if (err.isEof()) co_return;
    if (err) {
      log::line("origin body broke off:", err);
      w.abort();
      co_return;
    }
  }
}

// The origin's response to a request that is to be held.
struct HeldOriginResponse {
  http::ClientResponse origin;  // status and fields; the body has been read
  HoldInstruction hold;
  std::string body;
};

// Forwards the request and reads the response, holding `pass` (a place at
// the origin gate) until the origin's part is over. Anything but a hold is
// dealt with here (relayed, or a bad gateway) and gives nullopt.
asio::awaitable<std::optional<HeldOriginResponse>> consultOrigin(Intermediary& intermediary, http::ResponseWriter& w,
                                                                 http::Request& r, std::string target,
                                                                 std::optional<Gate::Pass>& pass) {
  const Settings& settings = intermediary.settings;
  OriginWait wait(co_await asio::this_coro::executor, r, settings.originTimeout);
  CallerBody body(*r.body);
  auto [origin, err] = co_await askOrigin(r, settings.origin + target, gripSig(settings.sigIss, settings.sigKey),
                                          intermediary.originPool, wait.cancel(), body);
  if (err && body.failure()) {
    log::line("caller's request body:", body.failure(), "in", r.method, target);
    co_await http::writePlainText(w, 400, "400 Bad Request: request body: " + body.failure().text());
    co_return std::nullopt;
  }
  if (err && wait.late()) {
    co_await gatewayTimeout(w, r, target, settings.originTimeout);
    co_return std::nullopt;
  }
  if (err) {
    if (!r.cancel.fired()) log::line("origin:", err);
    co_await badGateway(w, err.text());
    co_return std::nullopt;
  }
  // The caller's Upgrade is not sent on, so a switch of protocols is the
  // origin's fault; relayed, it would leave the caller's connection parsed
  // as HTTP after it.
  if (origin.status >= 100 && origin.status < 200) {
    log::line("origin answered", r.method, target, "with", origin.status, "which is not relayed");
    co_await badGateway(w, "origin answered with status " + std::to_string(origin.status));
    co_return std::nullopt;
  }
  auto [hold, holdErr] = parseHoldInstruction(origin.header);
  if (holdErr) {
    log::line("origin sent a bad hold instruction:", holdErr);
    co_await badGateway(w, holdErr.text());
    co_return std::nullopt;
  }
  if (hold.mode == HoldMode::None) {
    // A relayed body may go on for as long as the origin likes; it must not
    // keep a place that the next caller's short exchange needs.
    pass.reset();
    wait.answered();
    co_await relay(origin, w);
    co_return std::nullopt;
  }
  // The origin's part is over once its body is read: its connection goes
  // back to the pool before the hold, so a held request costs one
  // descriptor, not two.
  WholeBody held = co_await readAll(*origin.body, intermediary.settings.originBodyLimit);
  origin.body.reset();
  if (held.error && wait.late()) {
    co_await gatewayTimeout(w, r, target, settings.originTimeout);
    co_return std::nullopt;
  }
  if (held.error) {
    log::line("origin body of a held response:", held.error);
    co_await badGateway(w, held.error.text());
    co_return std::nullopt;
  }
  co_return HeldOriginResponse{std::move(origin), std::move(hold), std::move(held.bytes)};
}

}  // namespace

std::string originTarget(const http::Request& r) {
  if (r.target.starts_with('/')) return r.target;
  return r.rawQuery.empty() ? r.path : r.path + "?" + r.rawQuery;
}

namespace {

// The caller's exchange once the origin gate handed it a place, which it
// holds until the origin's part is over.
asio::awaitable<void> serveAdmitted(Intermediary& intermediary, http::ResponseWriter& w, http::Request& r,
                                    std::string target) {
  std::optional<Gate::Pass> pass(std::in_place, intermediary.originGate);
  // Only what the hold needs stays in this frame, which lives as long as a
  // held response waits; a held stream goes on without it.
  std::optional<HeldOriginResponse> held = co_await consultOrigin(intermediary, w, r, std::move(target), pass);
  pass.reset();
  if (!held) co_return;
  const std::size_t queueLimit = intermediary.settings.queueLimit;
  if (held->hold.mode == HoldMode::Stream)
    co_await serveHeldStream(intermediary.hub, queueLimit, held->hold, held->origin, std::move(held->body), w);
  else
    co_await serveHeldResponse(intermediary.hub, queueLimit, held->hold, held->origin, std::move(held->body), w, r);
}

// A parked caller waits in the gate's queue as its handler alone. One that
// left meanwhile hands its place on and is never sent on to the origin.
void waitParked(Intermediary& intermediary, const asio::any_io_executor& executor, http::ParkedExchange parked,
                std::string target) {
  Gate& gate = intermediary.originGate;
  gate.wait(executor, [&intermediary, parked = std::move(parked), target = std::move(target)]() mutable {
    if (parked.request().cancel.fired()) {
      Gate::Pass handedOn(intermediary.originGate);
      return;
    }
    parked.resume([&intermediary, target = std::move(target)](http::ResponseWriter& w, http::Request& r) mutable {
      return serveAdmitted(intermediary, w, r, std::move(target));
    });
  });
}

}  // namespace

asio::awaitable<void> serveClient(Intermediary& intermediary, http::ResponseWriter& w, http::Request& r,
                                  std::string target) {
  // Watched from now on, so that a caller that leaves while it waits for a
  // place is not sent on to the origin; the watch also lets go of the read
  // buffer of each of the many callers that may wait here at once.
  r.watchClose();
  // Most of a burst of new streams waits here together: parked, each costs
  // its connection's state and its request, not the frames of the server's
  // connection and of this exchange (bench/RESULTS.md, heaptrack's peak).
  // A request that cannot be parked waits in this small frame.
  Gate& gate = intermediary.originGate;
  if (!gate.tryEnter()) {
    auto executor = co_await asio::this_coro::executor;
    http::ParkedExchange parked;
    if (platform::Error notParked = w.park(parked); !notParked) {
      waitParked(intermediary, executor, std::move(parked), std::move(target));
      co_return;
    }
    co_await gate.wait(executor);
  }
  co_await serveAdmitted(intermediary, w, r, std::move(target));
}

}  // namespace gripd
