#pragma once

// A request as a handler sees it.

#include <cstdint>
#include <string>

#include "platform/core/cancel.hpp"
#include "platform/http/headers.hpp"
#include "platform/io/body.hpp"

namespace platform::http {

namespace detail {
class CloseWatch;
}  // namespace detail

struct Request {
  Request() = default;
  // A request on a connection whose close `closed` signals once `watch` runs.
  Request(Cancel closed, detail::CloseWatch& watch) : cancel(std::move(closed)), closeWatch_(&watch) {}

  std::string method;
  std::string target;              // as it stood on the request line
  std::string path;                // the target's path, percent-decoded
  std::string rawQuery;            // the text after "?", without it
  int version = 11;                // 10 or 11
  HeaderSet header;                // every field but Host and Transfer-Encoding
  std::string host;                // the Host value; empty when the caller sent none
  bool chunked = false;            // the body comes in chunked coding
  std::int64_t contentLength = 0;  // the declared length; 0 for none, -1 when chunked
  bool close = false;              // the caller asked for its connection to be closed after this request
  Body* body = nullptr;            // never null while a handler runs
  Cancel cancel;                   // fires when the caller's connection closes, once watchClose() was called

  // Starts watching the caller's connection so that `cancel` fires when the
  // caller closes it. Watching costs a waiting operation on the socket, and
  // most exchanges never need it, so only a handler that does asks. Bytes
  // that follow the body belong to the next request: the watch begins once
  // the body has been read, and ends when the handler returns.
  void watchClose();

 private:
  detail::CloseWatch* closeWatch_ = nullptr;
};

}  // namespace platform::http
