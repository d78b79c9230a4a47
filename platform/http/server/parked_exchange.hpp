#pragma once

// An exchange set aside by its handler before it wrote anything, to be served
// on later without the connection's coroutine.

#include <memory>

#include "platform/http/server/request.hpp"
#include "platform/http/server/router.hpp"

namespace platform::http {

namespace detail {
struct ParkedState;
}  // namespace detail

// What a handler that must wait before it can answer keeps instead of its
// frames (ResponseWriter::park): a caller that waits costs its socket, its
// connection's small state and its request, not the connection's coroutine
// frame and the frames of its handler. Its owner resumes it once, on the
// connection's executor, or destroys it, which closes the connection. The
// request's close watch goes on while it is parked.
class ParkedExchange {
 public:
  ParkedExchange();
  ParkedExchange(ParkedExchange&& other) noexcept;
  ParkedExchange& operator=(ParkedExchange&& other) noexcept;
  ~ParkedExchange();

  // Whether it holds an exchange, which resume() hands on.
  explicit operator bool() const { return state_ != nullptr; }
  // The parked request; only while it holds an exchange.
  Request& request();
  // Serves the rest of the exchange in a coroutine of its own: `rest` runs as
  // the request's handler would, with a new response writer, and the
  // connection then carries the caller's next request as after any handler.
  void resume(Handler rest);

 private:
  friend class ResponseWriter;

  std::unique_ptr<detail::ParkedState> state_;
};

}  // namespace platform::http
