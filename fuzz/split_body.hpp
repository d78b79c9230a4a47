#pragma once

// A body that hands out fixed bytes in pieces of chosen sizes, so that a
// fuzz target can check that a reader's output does not depend on how the
// bytes were split across reads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/body.hpp"

namespace fuzz {

class SplitBody final : public platform::Body {
 public:
  SplitBody(std::string_view data, std::vector<std::size_t> pieces) : data_(data), pieces_(std::move(pieces)) {}

  boost::asio::awaitable<platform::ReadResult> read(std::span<char> buffer) override {
    if (data_.empty()) co_return platform::ReadResult{0, platform::Error::eof()};
    std::size_t want = next_ < pieces_.size() ? pieces_[next_++] : data_.size();
    std::size_t n = std::min({want == 0 ? 1 : want, buffer.size(), data_.size()});
    std::copy_n(data_.data(), n, buffer.data());
    data_.remove_prefix(n);
    co_return platform::ReadResult{n, platform::Error()};
  }

 private:
  std::string_view data_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
};

// Piece sizes taken from the first bytes of a fuzz input (each 1..64), the
// rest being the body.
inline std::vector<std::size_t> takePieces(std::string_view& input) {
  std::vector<std::size_t> pieces;
  if (input.empty()) return pieces;
  std::size_t count = static_cast<unsigned char>(input[0]) % 16;
  input.remove_prefix(1);
  for (std::size_t i = 0; i < count && !input.empty(); ++i) {
    pieces.push_back(static_cast<unsigned char>(input[0]) % 64 + 1);
    input.remove_prefix(1);
  }
  return pieces;
}

// Reads `data`, split into `pieces`, with a Reader over it until the clean
// end and collects what each read gave; any other error aborts. `readOne`
// makes one read and yields its bytes and error.
template <typename Reader, typename ReadOne>
std::vector<std::string> readAll(std::string_view data, std::vector<std::size_t> pieces, ReadOne readOne) {
  boost::asio::io_context io;
  SplitBody body(data, std::move(pieces));
  std::vector<std::string> items;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        Reader reader(body);
        for (;;) {
          auto [item, error] = co_await readOne(reader);
          if (error) {
            if (!error.isEof()) std::abort();
            co_return;
          }
          items.emplace_back(item);
        }
      },
      boost::asio::detached);
  io.run();
  return items;
}

}  // namespace fuzz
