#pragma once

// Who may publish: with a publish key set, a request must carry
// "Authorization: Bearer T" where T is the key itself or a JWT signed with it
// (HS256; any "iss"; an "exp", "nbf" or "iat", when present, honoured with
// jwt::clockLeeway for a publisher's clock ahead of ours).

#include <cstdint>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/http/headers.hpp"

namespace gripd {

// Why a request may not publish: a one-line reason, and the status to answer
// with (400 for a request with more than one Authorization field, 401 for
// any other). No reason when it may publish; an empty key admits everybody.
struct PublishRefusal {
  int status = 0;
  platform::Error reason;
};
PublishRefusal authorizePublisher(const platform::HeaderSet& header, std::string_view key, std::int64_t now);

}  // namespace gripd
