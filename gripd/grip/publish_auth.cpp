#include "gripd/grip/publish_auth.hpp"

#include "gripd/grip/codec.hpp"
#include "gripd/grip/jwt.hpp"
#include "platform/core/text.hpp"

namespace gripd {

using platform::Error;

namespace {

bool isBearer(std::string_view scheme) {
  constexpr std::string_view bearer = "bearer";
  if (scheme.size() != bearer.size()) return false;
  for (std::size_t i = 0; i < bearer.size(); ++i)
    if ((scheme[i] | 0x20) != bearer[i]) return false;
  return true;
}

}  // namespace

PublishRefusal authorizePublisher(const platform::HeaderSet& header, std::string_view key, std::int64_t now) {
  if (key.empty()) return {};
  const platform::HeaderSet::Values* fields = header.values("Authorization");
  if (!fields) return {401, Error("publishing needs \"Authorization: Bearer\" with the publish key")};
  // With two, whichever one a reader took would decide: neither does.
  if (fields->size() > 1) return {400, Error("more than one Authorization field")};
  std::string_view value = platform::trimmed(fields->front());
  auto blank = value.find(' ');
  if (blank == std::string_view::npos || !isBearer(value.substr(0, blank)))
    return {401, Error("the Authorization field must read \"Bearer TOKEN\"")};
  std::string_view token = platform::trimmed(value.substr(blank + 1));
  if (jwt::sameSecret(token, key)) return {};
  // The key itself may hold dots: only what is not the key is read as a JWT.
  if (token.find('.') == std::string_view::npos) return {401, Error("the bearer token is not the publish key")};
  auto [claims, err] = jwt::verify(token, key, now);
  if (err) return {401, err};
  return {};
}

}  // namespace gripd
