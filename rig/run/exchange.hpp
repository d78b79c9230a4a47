#pragma once

// One HTTP request with a JSON body and its whole answer, within a limit: what
// the publisher and the agents' talk with their coordinator both send.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "platform/core/error.hpp"
#include "platform/http/headers.hpp"

namespace rig {

struct Reply {
  int status = 0;
  std::string reason;
  std::string text;
};

// Sends `body` (none when empty) to `url` with the fields of `header` and
// reads up to `keep` bytes of the response. The error names the URL: no
// response within `limit`, the request failed, or the response's body broke
// off; in that last case the reply still holds the status and what came.
boost::asio::awaitable<std::pair<Reply, platform::Error>> exchange(
    std::string method, std::string url, std::string body, std::chrono::milliseconds limit,
    platform::HeaderSet header = {}, std::size_t keep = std::numeric_limits<std::size_t>::max());

}  // namespace rig
