#include <vector>

#include "platform/http/server.hpp"

namespace platform::http {

namespace {

// The path segments' bytes that may stand unescaped in a Location.
bool keepsUnescaped(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// The decoded path has to be escaped again for the header: "/a b" gives "/a%20b", and a decoded
// "?" becomes "%3F" so that it does not start a query.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 127 too.
    auto c = static_cast<unsigned char>(ch);
    if (keepsUnescaped(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

asio::awaitable<void> redirect(ResponseWriter& w, const Request& r, std::string location) {
  w.header().set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    // The response's last write: a failed one leaves nothing to undo.
    (void)co_await w.write("<a href=\"" + escapeHtml(location) + "\">Moved Permanently</a>.\n\n");
    co_return;
  }
  w.writeHeader(301);
}

asio::awaitable<void> notFound(ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  // The response's last write: a failed one leaves nothing to undo.
  (void)co_await w.write("404 page not found\n");
}

}  // namespace

namespace {

// Whether cleaning would leave the path as it is: it begins with "/" and no
// segment after a "/" is empty (but the last), "." or "..".
bool isClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "." || segment == "..") return false;
    // Tested before the empty check, so that "/" and "/a/" pass while "/a//b" does not.
    if (end == std::string_view::npos) return true;
    if (segment.empty()) return false;
    start = end + 1;
  }
}

}  // namespace

// Segments are kept as a stack: "/a/./b/../c/" pushes a and b, pops b, pushes c and gives "/a/c/".
std::string cleanPath(std::string_view path) {
  if (isClean(path)) return std::string(path);
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      // At the root there is nothing to drop: "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string cleaned;
  for (std::string_view segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  if (cleaned.empty()) return "/";
  if (path.back() == '/') cleaned += '/';
  return cleaned;
}

void Router::handle(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

void Router::handleOthers(Handler handler) { others_ = std::move(handler); }

// Not a coroutine itself: it hands over the awaitable of whichever response is
// chosen, so that a request costs no frame for the choice.
asio::awaitable<void> Router::serve(ResponseWriter& w, Request& r) const {
  if (r.method != "CONNECT" && !isClean(r.path)) {
    std::string location = escapePath(cleanPath(r.path));
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    return redirect(w, r, std::move(location));
  }
  auto route = routes_.find(r.path);
  if (route != routes_.end()) return route->second(w, r);
  if (others_) return others_(w, r);
  return notFound(w);
}

Router& defaultRouter() {
  // Built on the first call, so initialisers of other globals can already register routes.
  static Router router;
  return router;
}

}  // namespace platform::http
