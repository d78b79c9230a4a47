#pragma once

// One connection of the HTTP client to an origin or a proxy, and how its
// failures read.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/cancel.hpp"
#include "platform/core/error.hpp"

namespace platform::http::detail {

// The client's operations are awaited as deferred operations: the wait then needs no
// coroutine frame of its own, which thousands of waiting streams would each hold (bench/client.sh).
inline constexpr auto deferredTuple = boost::asio::as_tuple(boost::asio::deferred);

// The cancellation signal may strike from other threads: it posts `abort` to
// the connection's executor. The connect limit strikes on that executor's
// context. `abort` closes the socket so that whatever waits on it returns at
// once.
struct ClientConnection {
  ClientConnection(const boost::asio::any_io_executor& executor, Cancel cancel)
      : socket(executor), cancel(std::move(cancel)) {}

  void abort();
  bool stopped() const { return canceled || cancel.fired(); }

  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;  // kept for error texts: a socket reset by its peer no longer tells it
  Cancel cancel;
  Cancel::Registration watch;
  boost::asio::ip::tcp::resolver* resolver = nullptr;  // set while a lookup runs
  bool canceled = false;
  bool timedOut = false;
  bool sentAny = false;      // a byte of the request went out: it must never be sent twice
  bool receivedAny = false;  // a byte of the response came in
  bool stampsAsked = false;  // the kernel stamps what the socket receives (platform/io/receive_stamp.hpp)
};

// On a thread that stamps its receives, asks the kernel once to stamp what
// the connection receives: before the request goes out, so that the
// response's first bytes are stamped too.
void askReceiveStampsOnThisThread(ClientConnection& conn);

// Aborts the connection when its cancellation signal fires.
void watchCancel(const std::shared_ptr<ClientConnection>& conn);

// A failed read or write on the connection, in the wording of the rest of
// the client's errors: "read tcp local->peer: read: cause".
Error socketError(std::string_view op, const ClientConnection& conn, const boost::system::error_code& ec);

// A system message in lower case, to read like the wording around it.
std::string systemMessage(const boost::system::error_code& ec);

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep);

void closeSocket(boost::asio::ip::tcp::socket& socket);

}  // namespace platform::http::detail
