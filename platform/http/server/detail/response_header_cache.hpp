#pragma once

// The response header kept for reuse, and the "Date" value, shared by the
// connections of one server.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/http/headers.hpp"

namespace platform::http::detail {

// What decides a response header besides its fields.
struct HeaderShape {
  int status;
  int version;
  bool closeAfter;
  bool final;
  bool chunked;
  bool bodyAllowed;
  std::size_t length;  // of a response that leaves whole
  bool operator==(const HeaderShape&) const = default;
};

// The "Date" value, made anew at most once a second, and the last response
// header sent. A handler that responds the same way every time, as a stream
// origin's hold response does, gets the same header bytes again with only the
// date brought up to date, rather than a header put together anew for each
// request (bench/instructions.sh).
class ResponseHeaderCache {
 public:
  const std::string& date() {
    std::time_t t = std::time(nullptr);
    if (t != second_) {
      second_ = t;
      std::tm utc{};
      gmtime_r(&t, &utc);
      char text[64];
      std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
      date_.assign(text, n);
    }
    return date_;
  }

  // The header kept for this shape and these fields, or null. `closeAfter`
  // becomes what the kept header's fields decided.
  const std::string* find(const HeaderShape& shape, const HeaderSet& header, bool& closeAfter) {
    if (bytes_.empty() || shape != shape_ || header != header_) return nullptr;
    if (dateAt_ != std::string::npos) {
      const std::string& now = date();
      if (now.size() != dateSize_) return nullptr;
      bytes_.replace(dateAt_, dateSize_, now);
    }
    closeAfter = closeAfter_;
    return &bytes_;
  }

  // Keeps a header just made; `dateAt` is where the server's date stands in
  // it (npos when the handler set its own).
  void keep(const HeaderShape& shape, const HeaderSet& header, std::string_view bytes, std::size_t dateAt,
            bool closeAfter) {
    shape_ = shape;
    header_ = header;
    bytes_.assign(bytes);
    dateAt_ = dateAt;
    dateSize_ = date_.size();
    closeAfter_ = closeAfter;
  }

 private:
  std::time_t second_ = 0;
  std::string date_;
  HeaderShape shape_{};
  HeaderSet header_;
  std::string bytes_;  // empty until a header is kept
  std::size_t dateAt_ = std::string::npos;
  std::size_t dateSize_ = 0;
  bool closeAfter_ = false;
};

}  // namespace platform::http::detail
