#include "platform/http/server/detail/request_parser.hpp"

#include <boost/asio/error.hpp>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/core/text.hpp"

namespace platform::http::detail {

namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kHeaderLimit = 1 << 20;

std::optional<std::string> percentDecode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Splits the request target into the decoded path and the raw query. The
// origin form ("/p?q") and the absolute form ("http://host/p?q") are taken.
Error parseTarget(std::string_view target, Request& r) {
  std::string_view rest = target;
  if (rest.starts_with("http://") || rest.starts_with("https://")) {
    rest.remove_prefix(rest.find("//") + 2);
    std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else if (rest == "*") {
    r.path = "*";
    return Error();
  } else if (!rest.starts_with('/')) {
    return Error("malformed request target");
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    r.rawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.empty()) rest = "/";
  auto decoded = percentDecode(rest);
  if (!decoded) return Error("invalid URL escape");
  r.path = std::move(*decoded);
  return Error();
}

// Whether the request line left in the buffer names a version in proper
// form ("HTTP/" digit "." digit), which the parser refuses only for not
// being 1.0 or 1.1.
bool namesWellFormedVersion(const boost::beast::flat_buffer& buffer) {
  std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  std::string_view version = line.substr(line.rfind(' ') + 1);
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

}  // namespace

RequestParser::RequestParser(Request& request) : request_(request) {
  header_limit(kHeaderLimit);
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

bool RequestParser::parseHeader(boost::beast::flat_buffer& buffer) {
  if (buffer.size() == 0) return false;
  error_code ec;
  buffer.consume(put(buffer.data(), ec));
  if (is_header_done()) return true;
  if (ec == bhttp::error::need_more) return false;
  failure_ = ec;
  return true;
}

// A connection closed between requests ends cleanly, one closed within a
// header cut it short.
void RequestParser::fail(error_code ec) {
  if (ec != boost::asio::error::eof) {
    failure_ = ec;
  } else if (!got_some()) {
    failure_ = bhttp::error::end_of_stream;
  } else {
    put_eof(ec);
    failure_ = ec ? ec : bhttp::error::partial_message;
  }
}

std::optional<std::string_view> RequestParser::refusal(const boost::beast::flat_buffer& buffer) const {
  if (failure_ == bhttp::error::header_limit) return "431 Request Header Fields Too Large";
  if (failure_ == bhttp::error::bad_version && namesWellFormedVersion(buffer)) return "505 HTTP Version Not Supported";
  if (failure_.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      failure_ != bhttp::error::end_of_stream && failure_ != bhttp::error::partial_message)
    return "400 Bad Request";
  return std::nullopt;
}

Error RequestParser::completeRequest() {
  // The parser takes only 1.0 and 1.1; other versions are refused as it refuses them.
  if (hosts_ > 1) return Error("too many Host headers");
  if (request_.version == 11 && hosts_ == 0) return Error("missing required Host header");
  // A body in a coding this server cannot undo, or framed in a way a 1.0
  // peer on the path may not share, would be read as the next request.
  if (transferEncodings_ > 0 && (codedOtherwise_ || request_.version == 10))
    return Error("unsupported transfer coding");
  request_.chunked = chunked();
  request_.contentLength = request_.chunked ? -1 : static_cast<std::int64_t>(content_length().value_or(0));
  request_.close = !keep_alive();
  return parseTarget(request_.target, request_);
}

}  // namespace platform::http::detail
