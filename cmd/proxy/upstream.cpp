#include "cmd/proxy/upstream.hpp"

#include <string>

#include "platform/http/forward.hpp"

namespace proxy {

namespace {

using platform::HeaderSet;

// A caller that wants its connection closed after this request gets the
// same from the upstream exchange. An HTTP/1.1 field is replaced as a whole;
// an HTTP/1.0 field is kept as it was sent, with "close" beside it.
void askToClose(HeaderSet& header, int version) {
  if (version >= 11) {
    header.set("Connection", "close");
  } else if (!platform::hasToken(header, "Connection", "close")) {
    header.add("Connection", "close");
  }
}

}  // namespace

platform::http::ClientRequest upstreamRequest(platform::http::Request& incoming) {
  platform::http::ClientRequest request = platform::http::forwardedRequest(incoming, std::string(upstreamUrl));
  if (incoming.close) askToClose(request.header, incoming.version);
  return request;
}

}  // namespace proxy
