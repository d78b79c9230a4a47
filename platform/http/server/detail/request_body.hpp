#pragma once

// Reading a request's body for its handler, and skipping what the handler
// left unread.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>

#include "platform/core/deadline.hpp"
#include "platform/core/error.hpp"
#include "platform/http/server.hpp"
#include "platform/http/server/detail/connection.hpp"
#include "platform/http/server/detail/request_parser.hpp"
#include "platform/io/body.hpp"

namespace platform::http::detail {

// The body of the request being served, read from the connection as the
// handler asks for it. A caller that expects "100 Continue" gets it with the
// first read. Without a parser the body is over before the handler starts,
// as a resumed exchange's is (ParkedExchange).
class RequestBody final : public Body {
 public:
  RequestBody(Connection& c, RequestParser* parser, const Request& request);

  asio::awaitable<ReadResult> read(std::span<char> buffer) override;

  bool continuePending() const { return continuePending_; }
  bool failed() const { return failure_.has_value(); }
  // Some of the body is still to be read from the connection.
  bool unread() const { return parser_ && !parser_->is_done(); }

 private:
  ReadResult fail(Error error, std::size_t n = 0);
  // Starts the body's time limit, if the connection has one, at its first read.
  void startLimit();

  Connection& c_;
  RequestParser* parser_;
  bool continuePending_;
  std::optional<Error> failure_;
  std::optional<Deadline> due_;
  bool late_ = false;
};

// Reads and drops what is left of a request body the handler did not read.
// Returns whether the connection can carry another request.
asio::awaitable<bool> skipUnreadBody(Connection& c, RequestParser& parser);

}  // namespace platform::http::detail
