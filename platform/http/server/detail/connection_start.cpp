#include "platform/http/server/detail/connection.hpp"

#include <boost/asio/co_spawn.hpp>

#include <optional>

#include "platform/core/deadline.hpp"
#include "platform/core/task.hpp"

namespace platform::http::detail {

namespace {

// A new connection whose caller has sent nothing yet, until it has or the
// header's limit passes.
struct FirstBytes {
  explicit FirstBytes(std::unique_ptr<Connection> connection) : c(std::move(connection)) {}

  std::unique_ptr<Connection> c;
  std::optional<Deadline> due;
  bool late = false;
};

}  // namespace

void spawnRequests(std::unique_ptr<Connection> c, std::unique_ptr<ParkedState> parked) {
  boost::system::error_code noPeer;
  tcp::endpoint peer = c->socket.remote_endpoint(noPeer);
  auto executor = c->socket.get_executor();
  asio::co_spawn(executor, serveRequests(std::move(c), std::move(parked)),
                 logFailure([peer] { return describeConnection(peer); }));
}

void serveConnection(tcp::socket socket, const Router& router, std::shared_ptr<ResponseHeaderCache> headerCache,
                     ConnectionLimits limits, std::string buffered) {
  auto c = std::make_unique<Connection>(std::move(socket), router, std::move(headerCache), limits);
  if (!buffered.empty())
    c->buffer.commit(asio::buffer_copy(c->buffer.prepare(buffered.size()), asio::buffer(buffered)));
  boost::system::error_code unknown;
  if (!buffered.empty() || c->socket.available(unknown) > 0 || unknown) {
    spawnRequests(std::move(c));
    return;
  }
  // Nothing sent yet: the caller's first bytes are waited for with no
  // coroutine, its frame or a read buffer, which is most of what each of a
  // burst of new callers costs (bench/RESULTS.md, heaptrack's peak). The
  // header's limit counts from now, as it would in the coroutine.
  auto wait = std::make_unique<FirstBytes>(std::move(c));
  Connection& waiting = *wait->c;
  if (limits.header.count() > 0) {
    waiting.headerWaitBegan = Deadline::Clock::now();
    wait->due.emplace(waiting.socket.get_executor(), waiting.headerWaitBegan + limits.header,
                      [&waiting, w = wait.get()] {
                        w->late = true;
                        boost::system::error_code ignored;
                        waiting.socket.cancel(ignored);
                      });
  }
  waiting.socket.async_wait(tcp::socket::wait_read, [wait = std::move(wait)](boost::system::error_code) mutable {
    wait->due.reset();
    std::unique_ptr<Connection> ready = std::move(wait->c);
    if (!wait->late) {
      spawnRequests(std::move(ready));
      return;
    }
    boost::system::error_code ignored;
    ready->socket.shutdown(tcp::socket::shutdown_send, ignored);
    ready->socket.close(ignored);
  });
}

}  // namespace platform::http::detail
