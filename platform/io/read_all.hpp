#pragma once

// A body read whole into memory, up to a limit.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>

#include "platform/core/error.hpp"
#include "platform/io/body.hpp"

namespace platform {

struct WholeBody {
  std::string bytes;
  Error error;
  bool tooLong = false;
};

// The whole body; more than `limit` bytes is an error rather than a growing
// buffer.
boost::asio::awaitable<WholeBody> readAll(Body& body, std::size_t limit);

}  // namespace platform
