#include "platform/io/line_reader.hpp"

#include <cstring>
#include <span>

namespace platform {

namespace asio = boost::asio;

std::string_view LineReader::take(std::size_t length, std::size_t consumed) {
  std::string_view line(buffer_.data() + start_, length);
  start_ += consumed;
  return line;
}

void LineReader::compact() {
  if (start_ == 0) return;
  std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
}

asio::awaitable<std::pair<std::string_view, Error>> LineReader::readLine() {
  // Bytes before `scanned` are known to hold no LF, so a refill searches only
  // what it added.
  std::size_t scanned = start_;
  for (;;) {
    const char* from = buffer_.data() + scanned;
    auto* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - scanned));
    if (lf != nullptr) {
      std::size_t length = static_cast<std::size_t>(lf - buffer_.data()) - start_;
      std::size_t consumed = length + 1;
      if (length > 0 && buffer_[start_ + length - 1] == '\r') --length;
      co_return std::pair{take(length, consumed), Error()};
    }
    std::size_t held = end_ - start_;
    if (held == buffer_.size()) {
      // A full buffer leaves as a piece; a CR at its end may belong to a
      // CR LF pair, so it stays for the next piece.
      std::size_t length = buffer_.back() == '\r' ? held - 1 : held;
      co_return std::pair{take(length, length), Error()};
    }
    if (error_) {
      if (held > 0) co_return std::pair{take(held, held), Error()};
      co_return std::pair{std::string_view(), error_};
    }
    scanned = end_ - start_;
    compact();
    auto [n, error] = co_await body_.read(std::span(buffer_.data() + end_, buffer_.size() - end_));
    end_ += n;
    error_ = std::move(error);
  }
}

}  // namespace platform
