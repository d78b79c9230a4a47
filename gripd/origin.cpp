#include "gripd/origin.hpp"

#include <vector>

#include "gripd/grip/codec.hpp"
#include "gripd/grip/jwt.hpp"
#include "platform/core/text.hpp"
#include "platform/http/forward.hpp"

namespace gripd {

namespace asio = boost::asio;
namespace http = platform::http;

namespace {

// Long enough to cover the clocks of the intermediary's and the origin's
// machines being a little apart.
constexpr std::int64_t gripSigLifetime = 3600;

}  // namespace

void dropHopByHop(platform::HeaderSet& header) {
  std::vector<std::string> named;
  if (const auto* connection = header.values("Connection")) {
    for (const auto& value : *connection) {
      platform::anyListItem(value, [&](std::string_view token) {
        if (!token.empty()) named.emplace_back(token);
        return false;
      });
    }
  }
  for (const auto& name : named) header.del(name);
  for (const char* name :
       {"Connection", "Keep-Alive", "Proxy-Connection", "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
    header.del(name);
}

std::string gripSig(std::string_view iss, std::string_view key) {
  return jwt::sign({{"iss", iss}, {"exp", jwt::now() + gripSigLifetime}}, key);
}

asio::awaitable<std::pair<http::ClientResponse, platform::Error>> askOrigin(http::Request& request, std::string url,
                                                                            std::string gripSig,
                                                                            http::ConnectionPool& pool,
                                                                            platform::Cancel cancel, CallerBody& body) {
  http::ClientRequest upstream = http::forwardedRequest(request, std::move(url));
  if (upstream.body) upstream.body = &body;
  dropHopByHop(upstream.header);
  upstream.header.del("Expect");
  // Without a wish of the caller's own, the client offers gzip and undoes it,
  // so the body is always plain: publications are appended to it.
  upstream.header.del("Accept-Encoding");
  // Only the intermediary vouches for a request: a caller's own is dropped.
  upstream.header.set("Grip-Sig", gripSig);
  upstream.pool = &pool;
  upstream.cancel = std::move(cancel);
  co_return co_await http::roundTrip(std::move(upstream));
}

}  // namespace gripd
