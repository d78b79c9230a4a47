#pragma once

// The body of a publish request: {"items": [...]} with each item's formats
// under "formats" or directly on the item.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/http/headers.hpp"

namespace gripd {

// "http-stream": either bytes to append to every held stream, or the order
// to end those streams.
struct StreamFormat {
  bool close = false;
  std::string content;
  std::string chunk;  // `content` framed as one chunk of a chunked response (the hub's)
};

// "http-response": the whole response to requests held in response mode.
struct ResponseFormat {
  int code = 200;
  std::string reason;
  platform::HeaderSet headers;
  std::string body;
};

struct Item {
  std::string channel;
  std::string id;
  std::string prevId;
  std::optional<StreamFormat> stream;
  std::optional<ResponseFormat> response;
};

// All items or none: the first fault makes the whole body invalid, and the
// error names the item and the member that is wrong.
[[nodiscard]] std::pair<std::vector<Item>, platform::Error> parsePublish(std::string_view body);

}  // namespace gripd
