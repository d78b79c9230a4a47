#include "platform/http/server/detail/connection.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <exception>
#include <optional>
#include <tuple>

#include "platform/core/deadline.hpp"

#include "platform/core/log.hpp"
#include "platform/http/server/detail/request_body.hpp"
#include "platform/http/server/detail/request_parser.hpp"

namespace platform::http::detail {

namespace {

// The most one read of a request header asks for.
constexpr std::size_t kReadSize = 64 * 1024;

// A plain response to a request that could not be understood; the
// connection closes after it.
asio::awaitable<void> refuse(Connection& c, std::string_view statusLine) {
  std::string response = "HTTP/1.1 ";
  response += statusLine;
  response += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  response += statusLine;
  co_await asio::async_write(c.socket, asio::buffer(response), useTuple);
}

// The resumed exchange's rest, or else the request's handler; not a
// coroutine itself, so that the choice costs no frame.
asio::awaitable<void> handle(const ParkedState* resumed, const Router& router, ResponseWriter& w, Request& r) {
  if (resumed) return resumed->rest(w, r);
  return router.serve(w, r);
}

}  // namespace

std::string describeConnection(const tcp::endpoint& peer) {
  return "connection from " + peer.address().to_string() + ":" + std::to_string(peer.port());
}

asio::awaitable<void> serveRequests(std::unique_ptr<Connection> owner, std::unique_ptr<ParkedState> parked) {
  // Stays where it is when its exchange is parked, owned by the parked
  // exchange from then on.
  Connection& c = *owner;
  // Whatever a library throws while this connection is served ends this
  // connection alone: spawned detached, the coroutine would lose it unsaid.
  try {
    for (;;) {
      Request request(c.closed, c.closeWatch);
      // A resumed exchange comes with its request, read before it was parked,
      // and the handler that serves its rest.
      if (parked) request = std::move(parked->request);
      RequestParser parser(request);
      if (!parked) {
        // Set once the header has to be waited for: one that is there already
        // costs no deadline.
        std::optional<Deadline> headerDue;
        bool late = false;
        while (!parser.parseHeader(c.buffer)) {
          std::size_t room = boost::beast::read_size(c.buffer, kReadSize);
          if (room == 0) {
            parser.fail(boost::beast::http::error::buffer_overflow);
            break;
          }
          if (!headerDue && c.limits.header.count() > 0) {
            // The first header's wait may have begun before this coroutine.
            bool waited = c.headerWaitBegan != Deadline::Clock::time_point();
            auto began = waited ? c.headerWaitBegan : Deadline::Clock::now();
            headerDue.emplace(c.socket.get_executor(), began + c.limits.header, [&c, &late] {
              late = true;
              boost::system::error_code ignored;
              c.socket.cancel(ignored);
            });
          }
          // A caller that sent a whole header waits for the response before it sends more.
          auto [ec, n] = co_await c.socket.asyncReadSome(c.buffer.prepare(room), "\r\n\r\n", useTuple);
          if (late) ec = asio::error::timed_out;
          if (ec) {
            parser.fail(ec);
            break;
          }
          c.buffer.commit(n);
        }
        headerDue.reset();
        c.headerWaitBegan = {};
        if (parser.failed()) {
          if (auto refusal = parser.refusal(c.buffer)) co_await refuse(c, *refusal);
          break;
        }
        if (Error bad = parser.completeRequest()) {
          co_await refuse(c, "400 Bad Request");
          break;
        }
      }
      RequestBody body(c, parked ? nullptr : &parser, request);
      request.body = &body;
      ResponseWriter writer(owner, request);
      bool unwound = false;
      try {
        co_await handle(parked.get(), *c.router, writer, request);
      } catch (const std::exception& e) {
        // A parked exchange's connection is its owner's, which may have
        // gone with the handler's unwinding.
        boost::system::error_code noPeer;
        if (writer.parked())
          log::line("http: panic serving request:", e.what(), "on a parked exchange");
        else
          log::line("http: panic serving request:", e.what(), "on",
                    describeConnection(c.socket.remote_endpoint(noPeer)));
        unwound = true;
      }
      parked.reset();
      // The exchange goes on outside, parked or with its response detached:
      // its socket is no longer this coroutine's.
      if (writer.parked() || writer.detached()) co_return;
      c.closeWatch.reset();
      if (unwound) break;
      auto [sentWhole, writeError] = writer.finishAtOnce();
      if (!sentWhole) writeError = co_await writer.finish();
      if (writeError || !writer.reusable() || request.close || body.failed() || body.continuePending()) break;
      // Most requests have no body left: they cost no frame for skipping one.
      if (body.unread() && !co_await skipUnreadBody(c, parser)) break;
    }
  } catch (const std::exception& e) {
    boost::system::error_code noPeer;
    log::line("http:", describeConnection(c.socket.remote_endpoint(noPeer)), "ended:", e.what());
  }
  boost::system::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.socket.close(ignored);
}

}  // namespace platform::http::detail
