#pragma once

// Requests held by the intermediary after the origin's response said so.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "gripd/fanout/hub.hpp"
#include "gripd/grip/hold_instruction.hpp"
#include "platform/http/client/client.hpp"
#include "platform/http/server.hpp"

namespace gripd {

// Stream mode: the origin's status, fields and body, then every publication
// on the channels, each as one chunk, until a close, the caller's going
// away, a failed write or an overflowing queue. Returns once the origin's
// body is out: the stream goes on detached from the server (HeldStream).
boost::asio::awaitable<void> serveHeldStream(Hub& hub, std::size_t queueLimit, const HoldInstruction& hold,
                                             platform::http::ClientResponse& origin, std::string originBody,
                                             platform::http::ResponseWriter& w);

// Response mode: nothing until an http-response publication, which is then
// the whole response, or until the timeout, after which the origin's response is.
boost::asio::awaitable<void> serveHeldResponse(Hub& hub, std::size_t queueLimit, const HoldInstruction& hold,
                                               platform::http::ClientResponse& origin, std::string originBody,
                                               platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace gripd
