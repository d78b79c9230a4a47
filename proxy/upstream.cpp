#include "upstream.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace proxy {

namespace {

using platform::HeaderSet;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trimmed(std::string_view s) {
  auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Whether any comma-separated token of the field's values is `token`.
bool hasToken(const HeaderSet& header, std::string_view name, std::string_view token) {
  const auto* values = header.values(name);
  if (values == nullptr) return false;
  for (std::string_view value : *values) {
    while (!value.empty()) {
      auto comma = value.find(',');
      if (equalsIgnoringCase(trimmed(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A caller that wants its connection closed after this request gets the
// same from the upstream exchange. An HTTP/1.1 field is replaced as a whole;
// an HTTP/1.0 field is kept as it was sent, with "close" beside it.
void askToClose(HeaderSet& header, int version) {
  if (version >= 11) {
    header.set("Connection", "close");
  } else if (!hasToken(header, "Connection", "close")) {
    header.add("Connection", "close");
  }
}

}  // namespace

platform::http::ClientRequest upstreamRequest(platform::http::Request& incoming) {
  platform::http::ClientRequest request;
  request.method = incoming.method;
  request.url = std::string(upstreamUrl);
  // Empty when the caller sent no Host: the client then sends the URL's.
  request.host = incoming.host;
  request.header = incoming.header;
  // The length fields describe the body as it goes upstream, so the client
  // derives them from what is set below.
  request.header.del("Content-Length");
  request.header.del("Transfer-Encoding");
  if (incoming.chunked || incoming.contentLength > 0) {
    request.body = incoming.body;
    request.contentLength = incoming.chunked ? -1 : incoming.contentLength;
  }
  if (incoming.close) askToClose(request.header, incoming.version);
  incoming.watchClose();
  request.cancel = incoming.cancel;
  return request;
}

}  // namespace proxy
