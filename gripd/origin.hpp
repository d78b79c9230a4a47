#pragma once

// The exchange with the origin: the caller's request sent on, and the
// response's body read back.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <utility>

#include "gripd/caller_body.hpp"
#include "platform/http/client/client.hpp"
#include "platform/http/server.hpp"
#include "platform/io/body.hpp"
#include "platform/io/read_all.hpp"

namespace gripd {

// The caller's request with its target replaced by `url`: method, Host, body
// (read through `body`) and end-to-end fields pass unchanged, a Grip-Sig of
// the caller's is replaced by `gripSig`, and `cancel` aborts it and the
// response's body. It goes on a connection of `pool`'s when one is idle.
[[nodiscard]] boost::asio::awaitable<std::pair<platform::http::ClientResponse, platform::Error>> askOrigin(
    platform::http::Request& request, std::string url, std::string gripSig, platform::http::ConnectionPool& pool,
    platform::Cancel cancel, CallerBody& body);

// The Grip-Sig that tells the origin a request came through this
// intermediary: a JWT over "iss" and an "exp" a little ahead, signed with `key`.
std::string gripSig(std::string_view iss, std::string_view key);

// The origin's body, and a publisher's, are read whole up to a limit.
using platform::readAll;
using platform::WholeBody;

// Removes the fields that describe one connection and never travel further:
// Connection and every field it names, Keep-Alive, Proxy-Connection, Te,
// Trailer, Transfer-Encoding and Upgrade.
void dropHopByHop(platform::HeaderSet& header);

}  // namespace gripd
