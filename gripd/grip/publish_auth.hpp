#pragma once

// Who may publish: with a publish key set, a request must carry
// "Authorization: Bearer T" where T is the key itself or a JWT signed with it
// (HS256; any "iss"; an "exp", when present, honoured).

#include <cstdint>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/http/headers.hpp"

namespace gripd {

// No error when the request may publish; otherwise a one-line reason for
// the 401 response. An empty key admits everybody.
platform::Error authorizePublisher(const platform::HeaderSet& header, std::string_view key, std::int64_t now);

}  // namespace gripd
