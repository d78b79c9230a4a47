/*
 * Decides from the environment whether a request goes through a proxy. proxyFor() reads the proxy
 * setting and stops at once when there is none; useProxy() then exempts loopback targets and asks
 * noProxyMatches() about the entries of the exclusion list, and entries with a slash go on to
 * inNetwork(). The environment is read again on every call, and nothing is kept in between. Host
 * and entries are lowered before they are matched, so the matchers can compare text exactly.
 */
#include "platform/http/client/proxy_from_environment.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/quote.hpp"
#include "platform/core/text.hpp"

namespace platform::http::detail {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

std::string environment(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, so the second name still gets its turn.
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

bool inNetwork(const asio::ip::address& address, std::string_view cidr) {
  auto slash = cidr.find('/');
  error_code ec;
  auto network = asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  std::string_view bitsText = cidr.substr(slash + 1);
  // At most three digits get through, so stoul() below cannot overflow.
  if (ec || bitsText.empty() || !isDigits(bitsText) || bitsText.size() > 3) return false;
  if (network.is_v4() != address.is_v4()) return false;
  std::vector<unsigned char> a, n;
  if (address.is_v4()) {
    auto x = address.to_v4().to_bytes(), y = network.to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    n.assign(y.begin(), y.end());
  } else {
    auto x = address.to_v6().to_bytes(), y = network.to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    n.assign(y.begin(), y.end());
  }
  std::size_t bits = std::stoul(std::string(bitsText));
  // A prefix such as /33 on an IPv4 network would send the loop past the end of its four bytes.
  if (bits > a.size() * 8) return false;
  for (std::size_t i = 0; i < bits; ++i) {
    // Bits are compared from the top of each byte: a /20 compares bytes 0 and 1 whole and the
    // upper four bits of byte 2.
    unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((a[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry: "*", an address, a network in CIDR form, or a domain
// (".example.com" for its subdomains only, "example.com" for both), each
// with an optional ":port".
bool noProxyMatches(std::string_view entry, const std::string& host, std::string_view port) {
  if (entry == "*") return true;
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  bool hostIsAddress = !ec;
  if (entry.find('/') != std::string_view::npos) return hostIsAddress && inNetwork(address, entry);

  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    entryHost = entry.substr(1, close - 1);
    if (entry.substr(close + 1).starts_with(':')) entryPort = entry.substr(close + 2);
  } else if (auto colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon) {
    // Only a lone colon splits off a port; an entry with several, such as fe80::1, is a bare IPv6
    // address and stays whole.
    entryHost = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  }
  if (!entryPort.empty() && entryPort != port) return false;

  auto entryAddress = asio::ip::make_address(std::string(entryHost), ec);
  // Addresses are compared parsed, so two spellings of one IPv6 address agree, and an address
  // entry never reaches the suffix rules.
  if (!ec) return hostIsAddress && entryAddress == address;
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  if (entryHost.empty()) return false;
  if (entryHost.starts_with('.')) return host.ends_with(entryHost);
  // The dot put in front keeps "example.com" from matching "notexample.com".
  return host == entryHost || host.ends_with("." + std::string(entryHost));
}

bool useProxy(const Url& url) {
  std::string host = lowered(url.host);
  if (host == "localhost") return false;
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec && address.is_loopback()) return false;
  std::string_view port = portOrDefault(url.port);
  std::string setting = environment("NO_PROXY", "no_proxy");
  if (setting.empty()) return true;
  return !anyListItem(setting, [&](std::string_view item) {
    std::string entry = lowered(item);
    return !entry.empty() && noProxyMatches(entry, host, port);
  });
}

}  // namespace

std::pair<std::optional<Url>, Error> proxyFor(const Url& url) {
  std::string value = environment("HTTP_PROXY", "http_proxy");
  // A target that bypasses the proxy gets neither proxy nor error, even when the setting is
  // malformed.
  if (value.empty() || !useProxy(url)) return {};
  std::string withScheme = value.find("://") == std::string::npos ? "http://" + value : value;
  auto [parsed, cause] = parseUrl(withScheme);
  if (!cause && parsed.scheme != "http") cause = Error("unsupported proxy scheme " + quote(parsed.scheme));
  if (cause) return {std::nullopt, cause.wrap("invalid proxy address " + quote(value) + ": ")};
  return {std::move(parsed), Error()};
}

}  // namespace platform::http::detail
