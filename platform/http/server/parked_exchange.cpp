#include "platform/http/server/parked_exchange.hpp"

#include "platform/http/server/detail/connection.hpp"

namespace platform::http {

Error ResponseWriter::park(ParkedExchange& into) {
  if (failed_ || detached_ || parked_) return Error("http: connection has been closed");
  if (headerSent_ || status_ != 0 || !header_.empty() || !pending_.empty())
    return Error("http: response begun before park");
  // The resumed exchange starts at the request's end: a body, or the start
  // of a next request, would have to be read, or kept, while it waits.
  if (requestBody_) return Error("http: request with a body cannot be parked");
  if (connection_.buffer.size() != 0) return Error("http: request with more behind it cannot be parked");
  into.state_ = std::make_unique<detail::ParkedState>(std::move(*owner_), std::move(*request_));
  // The body it pointed at is the loop's; the resumed exchange gets its own.
  into.state_->request.body = nullptr;
  parked_ = true;
  return Error();
}

ParkedExchange::ParkedExchange() = default;
ParkedExchange::ParkedExchange(ParkedExchange&& other) noexcept = default;
ParkedExchange& ParkedExchange::operator=(ParkedExchange&& other) noexcept = default;
ParkedExchange::~ParkedExchange() = default;

Request& ParkedExchange::request() { return state_->request; }

void ParkedExchange::resume(Handler rest) {
  if (!state_) return;
  state_->rest = std::move(rest);
  // Taken out first: the arguments may be moved in either order.
  std::unique_ptr<detail::Connection> connection = std::move(state_->connection);
  detail::spawnRequests(std::move(connection), std::move(state_));
}

}  // namespace platform::http
