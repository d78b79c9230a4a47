#pragma once

// Connections of the HTTP client kept open for the next request.

#include <cstddef>
#include <memory>

namespace platform::http {

namespace detail {
struct IdleConnections;
}

// Keeps the connections of exchanges that ended cleanly open for the next
// request to the same host and port: at most `idlePerOrigin` of them for
// each, the most recently used taken first. Only requests that name the pool
// use it; all of them run on the thread of one io_context, which must outlive
// the pool or see clear() called before it goes.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t idlePerOrigin);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Closes every idle connection.
  void clear();
  const std::shared_ptr<detail::IdleConnections>& connections() const { return idle_; }

 private:
  std::shared_ptr<detail::IdleConnections> idle_;
};

}  // namespace platform::http
