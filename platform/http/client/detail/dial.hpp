#pragma once

// Opening the HTTP client's connection: a lookup when the host is a name,
// then each address in turn within the connect limit. The dial is a
// coroutine of its own, whose frame goes once the connection is open: the
// exchange's frame, which every stream waiting for its response holds, then
// keeps nothing of it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "platform/core/deadline.hpp"
#include "platform/core/error.hpp"

namespace platform::http::detail {

// What a dial keeps until the connection is open: the connect limit, the
// addresses to try and the first failure. On the heap, so that it goes once
// the connection is open rather than with the exchange's frame.
struct Dialing {
  explicit Dialing(ClientConnection& c);

  ClientConnection& conn;
  Deadline limit;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  std::size_t next = 0;
  Error first;
};

// Opens conn's socket to host:port within the connect limit; a failure goes
// to `error`.
boost::asio::awaitable<void> dial(const std::shared_ptr<ClientConnection>& conn, const std::string& host,
                                  const std::string& port, Error& error);

// Starts a dial to host:port within the connect limit. The addresses are
// there at once for a host written as an address; a name leaves them empty
// for a lookup.
std::pair<std::unique_ptr<Dialing>, Error> startDial(ClientConnection& conn, const std::string& host,
                                                     std::string_view port);

// Looks `host` up and adds its addresses to the dial's.
boost::asio::awaitable<Error> lookup(const std::shared_ptr<ClientConnection>& conn, Dialing& dialing,
                                     const std::string& host, std::string_view port);

// The next address to connect to, with the socket opened for it; null when
// none is left or the dial has to stop, with the reason beside it.
std::pair<const boost::asio::ip::tcp::endpoint*, Error> nextAddress(Dialing& dialing, const std::string& host,
                                                                    std::string_view port);

// After a connect to `endpoint` that ended with `ec`: true once connected. A
// failure that ends the dial comes back beside false; any other is kept as
// the first one, and the next address is tried.
std::pair<bool, Error> connected(Dialing& dialing, const boost::asio::ip::tcp::endpoint& endpoint,
                                 const boost::system::error_code& ec);

}  // namespace platform::http::detail
