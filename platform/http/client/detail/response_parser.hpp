#pragma once

// Parsing a response header straight into the client's response, with the
// field limit kept.

#include <boost/beast/http/basic_parser.hpp>

#include <string>

#include "platform/core/error.hpp"
#include "platform/http/headers.hpp"

namespace platform::http::detail {

// The most a response's status line and fields may take together.
inline constexpr std::size_t kResponseHeaderLimit = 1 << 20;

// The generic parser keeps fields in a container that throws on a field it
// cannot hold, from inside a composed read where nothing can catch it; here
// such a field stops the parse with an error that names it.
class ResponseParser final : public boost::beast::http::basic_parser<false> {
 public:
  ResponseParser();

  int status() const { return status_; }
  std::string& reason() { return reason_; }
  // Every field but Transfer-Encoding, whose framing the client undoes.
  HeaderSet& header() { return header_; }
  // Why the parse stopped on a field, or none.
  const Error& fieldError() const { return fieldError_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;

  void on_request_impl(verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int, error_code&) override {
    status_ = code;
    reason_ = std::string_view(reason);
  }
  void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override { header_.sortAdded(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  int status_ = 0;
  std::string reason_;
  HeaderSet header_;
  Error fieldError_;
};

}  // namespace platform::http::detail
