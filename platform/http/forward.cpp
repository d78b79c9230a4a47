#include "platform/http/forward.hpp"

namespace platform::http {

ClientRequest forwardedRequest(Request& incoming, std::string url) {
  ClientRequest request;
  request.method = incoming.method;
  request.url = std::move(url);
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
  incoming.watchClose();
  request.cancel = incoming.cancel;
  return request;
}

}  // namespace platform::http
