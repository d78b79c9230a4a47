/*
 * Carries a response on after its handler and returns the connection at its end. sendNow() writes
 * body bytes, complete() moves the socket and the serving state into handBack(), which finishes
 * the body and then closes the connection or serves it again, and abort() just closes. After
 * complete() or abort() the socket here is no longer open, so a further call to either does
 * nothing.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>

#include "platform/core/task.hpp"
#include "platform/http/server.hpp"
#include "platform/http/server/detail/connection.hpp"

namespace platform::http {

using boost::system::error_code;

namespace {

// The terminating chunk, if any, then the connection as the server's again.
asio::awaitable<void> handBack(tcp::socket socket, const Router& router,
                               std::shared_ptr<detail::ResponseHeaderCache> headerCache, ConnectionLimits limits,
                               std::string buffered, bool chunked, bool closeAfter) {
  error_code ec;
  if (chunked)
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), detail::useTuple);
  // After a failed write the body's end may not have reached the caller, so the connection cannot
  // be reused.
  if (ec || closeAfter) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    co_return;
  }
  // Served as a newly accepted connection is: this coroutine's frame goes now.
  detail::serveConnection(std::move(socket), router, std::move(headerCache), limits, std::move(buffered));
}

}  // namespace

std::pair<std::size_t, error_code> DetachedResponse::sendNow(std::string_view bytes) {
  error_code ec;
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  std::size_t sent = ec ? 0 : socket_.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return {sent, ec};
}

void DetachedResponse::complete() {
  if (!socket_.is_open()) return;
  error_code ignored;
  // Ends a pending watchClose() wait before the socket moves on.
  socket_.cancel(ignored);
  // Taken before the move, because the log description may be needed long after socket_ has been
  // emptied.
  tcp::endpoint peer = socket_.remote_endpoint(ignored);
  asio::co_spawn(socket_.get_executor(),
                 handBack(std::move(socket_), *router_, std::move(headerCache_), limits_, std::move(buffered_),
                          chunked_, closeAfter_),
                 logFailure([peer] { return detail::describeConnection(peer); }));
}

void DetachedResponse::abort() {
  if (!socket_.is_open()) return;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

}  // namespace platform::http
