#include "platform/http/server/parked_exchange.hpp"

#include <boost/asio/co_spawn.hpp>

#include "platform/core/task.hpp"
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
  // Taken out first: the coroutine's arguments may be moved in either order.
  std::unique_ptr<detail::Connection> connection = std::move(state_->connection);
  boost::system::error_code noPeer;
  tcp::endpoint peer = connection->socket.remote_endpoint(noPeer);
  auto executor = connection->socket.get_executor();
  asio::co_spawn(executor, detail::serveRequests(std::move(connection), std::move(state_)),
                 logFailure([peer] { return detail::describeConnection(peer); }));
}

}  // namespace platform::http
