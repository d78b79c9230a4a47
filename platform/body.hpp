#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <span>
#include <utility>

#include "error.hpp"

namespace platform {

// The result of one body read: `n` bytes were placed in the caller's buffer.
// Bytes may arrive together with an error; Error::eof() is the clean end.
struct ReadResult {
  std::size_t n = 0;
  Error error;
};

// A body that arrives over time: a request body in a server handler, an
// answer body in the HTTP client.
class Body {
 public:
  virtual ~Body() = default;
  // Waits until at least one byte, the end, or a failure is there.
  virtual boost::asio::awaitable<ReadResult> read(std::span<char> buffer) = 0;
};

}  // namespace platform
