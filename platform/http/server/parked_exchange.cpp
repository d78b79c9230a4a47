#include "platform/http/server/parked_exchange.hpp"

#include "platform/http/server/detail/connection.hpp"

namespace platform::http {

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
