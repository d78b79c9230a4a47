#include "platform/http/client/detail/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

#include "platform/core/quote.hpp"
#include "platform/core/text.hpp"

namespace platform::http::detail {

namespace {

// Splits what follows "http://" into host, port and target. Boost.URL checks
// the syntax; the authority is split and checked here, before Boost.URL's
// parse: versions of it differ on a malformed port (1.81 reads
// "http://localhost:-1/" as an empty port and a path without "/", 1.83
// rejects it as "leftover"), and the client's error texts must not.
Error splitAuthority(std::string_view rest, Url& url) {
  // For "a.com:8080?q=1#x" the authority is "a.com:8080" and the rest, cut at '#', is "?q=1";
  // without a delimiter, min turns npos into the full length.
  std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view hostPort = rest.substr(0, authorityEnd);
  std::string_view pathAndQuery = rest.substr(authorityEnd);
  pathAndQuery = pathAndQuery.substr(0, pathAndQuery.find('#'));
  if (auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);

  std::string_view host;
  std::string_view colonPort;
  if (hostPort.starts_with('[')) {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    // "[::1]:80" gives host "::1" and colonPort ":80"; the brackets remain in hostPort.
    host = hostPort.substr(1, close - 1);
    colonPort = hostPort.substr(close + 1);
    if (!colonPort.empty() && colonPort[0] != ':') return Error("invalid port " + quote(colonPort) + " after host");
  } else {
    // The first colon splits, so "a:1:2" has the port text "1:2", which the digit check refuses.
    auto colon = hostPort.find(':');
    host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos) colonPort = hostPort.substr(colon);
  }
  if (!colonPort.empty() && !isDigits(colonPort.substr(1))) {
    return Error("invalid port " + quote(colonPort) + " after host");
  }
  if (host.empty()) return Error("empty host");

  url.host = host;
  url.port = colonPort.empty() ? "" : colonPort.substr(1);
  url.hostPort = hostPort;
  if (url.hostPort.ends_with(':')) url.hostPort.pop_back();
  // The target has to begin with '/', so "?q=1" becomes "/?q=1" and an empty path becomes "/".
  url.target = pathAndQuery.starts_with('/') ? std::string(pathAndQuery) : "/" + std::string(pathAndQuery);
  return Error();
}

}  // namespace

std::pair<Url, Error> parseUrl(std::string_view text) {
  std::pair<Url, Error> result;
  auto& [url, error] = result;
  auto colon = text.find(':');
  bool http = colon != std::string_view::npos && lowered(text.substr(0, colon)) == "http";
  bool hasAuthority = http && text.substr(colon + 1).starts_with("//");
  if (hasAuthority) {
    if ((error = splitAuthority(text.substr(colon + 3), url))) return result;
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    error = Error(parsed.error().message());
    return result;
  }
  url.scheme = lowered(parsed->scheme());
  url.absolute = text.substr(0, text.find('#'));
  // Catches "http:x", which is valid URI syntax but has no authority to split.
  if (url.scheme == "http" && !hasAuthority) error = Error("missing host");
  return result;
}

std::pair<std::string, Error> resolveReference(const std::string& base, std::string_view reference) {
  auto baseUrl = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!baseUrl) return {"", Error(baseUrl.error().message())};
  if (!ref) return {"", Error(ref.error().message())};
  boost::urls::url resolved;
  auto done = boost::urls::resolve(*baseUrl, *ref, resolved);
  if (!done) return {"", Error(done.error().message())};
  return {std::string(resolved.buffer()), Error()};
}

// The result may view the caller's characters, so they have to outlive it.
std::string_view portOrDefault(std::string_view port) { return port.empty() ? "80" : port; }

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A colon marks an IPv6 address: "::1" and "80" give "[::1]:80". The host must come without
  // brackets, or it would get a second pair.
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace platform::http::detail
