#include "platform/http/client/detail/response_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <limits>

#include "platform/core/quote.hpp"

namespace platform::http::detail {

namespace {

// A quoted beginning of a name that may be far too long to show whole.
std::string shownName(std::string_view name) {
  constexpr std::size_t shown = 64;
  return name.size() <= shown ? quote(name) : quote(name.substr(0, shown)) + "...";
}

}  // namespace

ResponseParser::ResponseParser() {
  header_limit(kResponseHeaderLimit);
  // Beast caps response bodies by default, so the largest value is set to let long ones through.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void ResponseParser::on_field_impl(field name, string_view nameText, string_view value, error_code& ec) {
  if (nameText.size() > kFieldSizeLimit || value.size() > kFieldSizeLimit) {
    std::size_t size = std::max(nameText.size(), value.size());
    fieldError_ = Error("header field " + shownName(nameText) + " of " + std::to_string(size) +
                        " bytes is longer than the limit of " + std::to_string(kFieldSizeLimit));
    ec = boost::beast::http::error::header_limit;
    return;
  }
  if (name == field::transfer_encoding) return;
  // Trailer fields come one by one after the header was sorted.
  if (is_header_done())
    header_.add(nameText, value);
  else
    header_.addUnsorted(nameText, value);
}

}  // namespace platform::http::detail
