#pragma once

#include <string>
#include <utility>

namespace platform {

// The result of an operation that can fail: either empty or a message text.
// End of stream and cancellation are errors with well-known texts, as readers
// and callers must tell them apart from other failures.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text) : kind_(Kind::Other), text_(std::move(text)) {}

  static Error eof() { return Error(Kind::Eof, "EOF"); }
  static Error canceled() { return Error(Kind::Canceled, "context canceled"); }
  static Error unexpectedEof() { return Error(Kind::Other, "unexpected EOF"); }

  explicit operator bool() const noexcept { return kind_ != Kind::None; }
  bool isEof() const noexcept { return kind_ == Kind::Eof; }
  bool isCanceled() const noexcept { return kind_ == Kind::Canceled; }
  const std::string& text() const noexcept { return text_; }

  // The same error with context in front of its text; the kind is kept so that
  // a wrapped cancellation is still recognised as one.
  Error wrap(std::string_view prefix) const { return Error(kind_, std::string(prefix) + text_); }

 private:
  enum class Kind { None, Eof, Canceled, Other };
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::None;
  std::string text_;
};

}  // namespace platform
