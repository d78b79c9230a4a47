#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <span>
#include <utility>

#include "platform/core/error.hpp"

namespace platform {

// The result of one body read: `n` bytes were placed in the caller's buffer.
// Bytes may arrive together with an error; Error::eof() is the clean end.
struct ReadResult {
  std::size_t n = 0;
  Error error;
};

// A body that arrives over time: a request body in a server handler, an
// response body in the HTTP client.
//
// Some bodies fill the caller's buffer only at the moment a read completes:
// nothing of it is written while the read waits, and nothing kept in it
// matters across a wait. A caller may then lend every read the same buffer,
// shared by all the coroutines of one thread, as long as it takes the bytes
// out before it next waits; an idle reader then holds no buffer of its own.
// The HTTP client's response bodies, plain and gzip-decoded, work this way.
// The server's request body does not: it may fill the buffer across several
// socket reads within one call.
class Body {
 public:
  virtual ~Body() = default;
  // Waits until at least one byte, the end, or a failure is there.
  virtual boost::asio::awaitable<ReadResult> read(std::span<char> buffer) = 0;
};

}  // namespace platform
