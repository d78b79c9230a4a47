#pragma once

// Which proxy, if any, the HTTP client sends a request through: HTTP_PROXY
// and NO_PROXY (or their lower-case forms) as in the environment.

#include <optional>
#include <utility>

#include "platform/core/error.hpp"
#include "platform/http/client/detail/url.hpp"

namespace platform::http::detail {

// The proxy for `url`, if any; an unusable proxy setting is an error.
[[nodiscard]] std::pair<std::optional<Url>, Error> proxyFor(const Url& url);

}  // namespace platform::http::detail
