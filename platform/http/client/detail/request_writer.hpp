#pragma once

// Writing the HTTP client's request: its line and header, checked before
// anything goes out, then its body streamed while it is read.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "platform/core/error.hpp"
#include "platform/http/client/client.hpp"
#include "platform/http/client/detail/connection.hpp"

namespace platform::http::detail {

// Whether the client offers gzip and undoes it: when the caller asked for no
// encoding of its own.
bool offersGzip(const ClientRequest& request);

// Checks the request line and header fields before anything is sent, so that
// nothing a caller hands in can split the request.
Error checkRequestHeader(const ClientRequest& request, std::string_view host);

// Writes the request line and header, then streams the body, if any; a
// failure goes to `error`.
boost::asio::awaitable<void> sendRequest(ClientConnection& conn, const ClientRequest& request, bool sendsBody,
                                         std::string_view target, std::string_view host, Error& error);

}  // namespace platform::http::detail
