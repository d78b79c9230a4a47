#pragma once

// Opening the HTTP client's connection: a lookup when the host is a name,
// then each address in turn within the connect limit. The dial is a
// coroutine of its own, whose frame, with the dial's state in it, goes once
// the connection is open: the exchange's frame, which every stream waiting
// for its response holds, then keeps nothing of it.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "platform/core/error.hpp"
#include "platform/http/client/detail/connection.hpp"

namespace platform::http::detail {

// Opens conn's socket to host:port within the connect limit; a failure goes
// to `error`.
boost::asio::awaitable<void> dial(const std::shared_ptr<ClientConnection>& conn, const std::string& host,
                                  const std::string& port, Error& error);

}  // namespace platform::http::detail
