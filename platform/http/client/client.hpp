#pragma once

// The HTTP/1.1 client: a single direct exchange (`roundTrip`) and a GET that
// follows redirects and honours the environment's proxy (`get`). Both offer
// gzip when the request asks for no encoding of its own and undo it.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/cancel.hpp"
#include "platform/core/error.hpp"
#include "platform/http/client/connection_pool.hpp"
#include "platform/http/headers.hpp"
#include "platform/io/body.hpp"

namespace platform::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;                 // absolute http URL; its path and query form the target
  std::string host;                // Host value to send; empty: the URL's host and port
  HeaderSet header;                // sent as they are; Host and the framing fields are derived
  Body* body = nullptr;            // streamed upstream while it is read; null: no body
  std::int64_t contentLength = 0;  // of `body`; -1: unknown, sent chunked
  Cancel cancel;                   // aborts a connect or any read or write at once
  // Told the size of each chunk of a chunked response body as it begins, for
  // callers that check how the body was cut (the rig reading the proxy).
  std::function<void(std::uint64_t size)> onChunk;
  // Where the connection comes from and goes back to once the response body
  // has been read to its end; null: a connection of its own, closed with
  // the body. A pooled connection that turns out closed before any byte of
  // the request went out is given up and the request sent once more on a
  // new one; one that fails before any byte of the response came in, too,
  // when the request is a GET or HEAD without a body. Any other request that
  // went out is never sent twice.
  ConnectionPool* pool = nullptr;
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  HeaderSet header;                 // without the framing fields the client consumed
  std::int64_t contentLength = -1;  // -1 when unknown
  std::unique_ptr<Body> body;       // reads until Error::eof(); destroying it first closes the connection
};

// Checks that `url` parses as a URL the client can send to; the error reads
// `parse "URL": cause`.
Error parseRequestUrl(std::string_view url);

// One exchange of an already built request: no redirects, no proxy.
[[nodiscard]] boost::asio::awaitable<std::pair<ClientResponse, Error>> roundTrip(ClientRequest request);

// A GET of `url` with redirects followed and the environment's proxy honoured.
// Errors read `parse "URL": cause` or `Get "URL": cause`.
[[nodiscard]] boost::asio::awaitable<std::pair<ClientResponse, Error>> get(std::string_view url, Cancel cancel);

// The same GET with the response and the error filled in place, for a
// caller whose frame waits on it: the caller's frame and this one then hold
// one response and one error between them, not one each. `cancel` must
// outlive the GET.
boost::asio::awaitable<void> get(std::string_view url, const Cancel& cancel, ClientResponse& response, Error& error);

// Whether `get` sends a request for `url` through the proxy named in
// HTTP_PROXY: not for localhost, loopback addresses and hosts that NO_PROXY
// names.
bool usesProxy(std::string_view url);

}  // namespace platform::http
