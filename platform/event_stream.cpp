#include "event_stream.hpp"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Separators are at most this long, so a position this far from the end of
// the pending bytes may still turn into one when more bytes come.
constexpr std::size_t longestSeparator = 4;

// The length of the complete separator that begins at p, or 0. Separators
// that share a first byte differ in their second, so at most one matches.
std::size_t separatorAt(const char* p, std::size_t available) {
  if (p[0] == '\r') {
    if (available >= 2 && p[1] == '\r') return 2;
    if (available >= 3 && p[1] == '\n' && p[2] == '\n') return 3;
    if (available >= 4 && p[1] == '\n' && p[2] == '\r' && p[3] == '\n') return 4;
  } else if (p[0] == '\n') {
    if (available >= 2 && p[1] == '\n') return 2;
    if (available >= 3 && p[1] == '\r' && p[2] == '\n') return 3;
  }
  return 0;
}

}  // namespace

Error EventReader::tooLong() { return Error("event block too long: no separator within 65536 bytes"); }

bool EventReader::cut(std::string_view& block) {
  const char* bytes = buffer_.get();
  for (std::size_t i = std::max(start_, scanFrom_); i < end_; ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    if (std::size_t length = separatorAt(bytes + i, end_ - i)) {
      block = std::string_view(bytes + start_, i - start_);
      start_ = i + length;
      scanFrom_ = start_;
      return true;
    }
  }
  scanFrom_ = std::max(start_, end_ >= longestSeparator - 1 ? end_ - (longestSeparator - 1) : 0);
  return false;
}

std::span<char> EventReader::room() {
  if (!buffer_) {
    buffer_ = std::make_unique_for_overwrite<char[]>(firstCapacity);
    capacity_ = firstCapacity;
  }
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    scanFrom_ -= start_;
    start_ = 0;
  }
  if (end_ == capacity_) {
    std::size_t grown = std::min(capacity_ * 2, maxPending);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }
  return std::span<char>(buffer_.get() + end_, capacity_ - end_);
}

boost::asio::awaitable<EventRead> EventReader::next() {
  for (;;) {
    std::string_view block;
    if (buffer_ && cut(block)) co_return EventRead{block, Error()};
    if (outcome_) {
      if (end_ > start_) {
        block = std::string_view(buffer_.get() + start_, end_ - start_);
        start_ = end_ = scanFrom_ = 0;
        co_return EventRead{block, Error()};
      }
      co_return EventRead{{}, outcome_.isCanceled() ? Error::eof() : outcome_};
    }
    if (end_ - start_ == maxPending) {
      outcome_ = tooLong();
      co_return EventRead{{}, outcome_};
    }
    ReadResult result = co_await body_.read(room());
    end_ += result.n;
    if (result.error) outcome_ = result.error;
  }
}

}  // namespace platform
