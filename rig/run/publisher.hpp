#pragma once

// Publishing to an intermediary's publish endpoint: one POST of the GRIP
// publish body, `Authorization: Bearer KEY` when a key is given.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace rig {

// {"items":[{"channel":CHANNEL,"formats":{"http-stream":{"content":CONTENT}}}]}
std::string publishBody(std::string_view channel, std::string_view content);
// The same content as one item on each of `channels`, in their order; on
// those of `polled` as an http-response whose body it is (200), for the
// requests held in response mode.
std::string publishBody(const std::vector<std::string>& channels, std::string_view content,
                        const std::vector<bool>& polled = {});

// Sends `body` to `url` and reads the response. The error names the URL and
// says why: unreachable, no response within `limit`, or refused (any status
// but 2xx) with the status and the response's text.
boost::asio::awaitable<platform::Error> publish(std::string url, std::string key, std::string body,
                                                std::chrono::milliseconds limit);

}  // namespace rig
