#pragma once

// Parsing a request header into a Request, and what a header that never
// becomes whole is refused with.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/text.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/server.hpp"

namespace platform::http::detail {

// Parses a request straight into a Request: the generic parser keeps the
// header in a field container of its own, allocated field by field, only for
// it to be copied out again (a one-off callgrind program; figures in
// bench/RESULTS.md). Body bytes go into the buffer given last, as many as it holds.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request);

  // Parses the buffered bytes of a request header straight from the
  // connection's buffer (the generic composed read costs more than the parse
  // itself for the short requests of a busy keep-alive connection;
  // bench/instructions.sh), taking the bytes it used. True once the header is
  // whole, or once it never will be (failed() then).
  bool parseHeader(boost::beast::flat_buffer& buffer);
  // The header could not be read whole: `ec` says why.
  void fail(boost::system::error_code ec);
  bool failed() const { return static_cast<bool>(failure_); }
  // The status line a failed header is refused with, given what is left in
  // the connection's buffer; none when the caller only went away.
  std::optional<std::string_view> refusal(const boost::beast::flat_buffer& buffer) const;
  // Completes the request once its header has been parsed.
  Error completeRequest();

  void bodyTarget(std::span<char> buffer) { target_ = buffer; }
  // Room left in the body target after a read.
  std::size_t bodyRoom() const { return target_.size(); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;

  void on_request_impl(verb, string_view method, string_view target, int version, error_code&) override {
    request_.method = std::string_view(method);
    request_.target = std::string_view(target);
    request_.version = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override {
    // Refused as a header over its limit is (431): the client would not take such a field back.
    if (nameText.size() > kFieldSizeLimit || value.size() > kFieldSizeLimit) {
      ec = boost::beast::http::error::header_limit;
    } else if (name == field::host) {
      ++hosts_;
      request_.host = std::string_view(value);
    } else if (name == field::transfer_encoding) {
      ++transferEncodings_;
      codedOtherwise_ = codedOtherwise_ || !equalsIgnoringCase(trimmed(value), "chunked");
    } else {
      // Trailer fields come one by one after the header was sorted.
      if (is_header_done())
        request_.header.add(nameText, value);
      else
        request_.header.addUnsorted(nameText, value);
    }
  }
  void on_header_impl(error_code&) override { request_.header.sortAdded(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view body, error_code& ec) {
    std::size_t n = std::min(body.size(), target_.size());
    if (n > 0) std::memcpy(target_.data(), body.data(), n);
    target_ = target_.subspan(n);
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  Request& request_;
  std::span<char> target_;
  int hosts_ = 0;
  // Transfer-Encoding fields, and whether one named a coding but chunked.
  int transferEncodings_ = 0;
  bool codedOtherwise_ = false;
  error_code failure_;
};

}  // namespace platform::http::detail
