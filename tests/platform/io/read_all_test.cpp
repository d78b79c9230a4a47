/*
 * Tests that platform::readAll joins a body's pieces, stops once the body passes the limit, and
 * passes on a failure along with the bytes read before it. Each row of the table becomes a
 * ScriptedBody, which readWhole runs to completion on its own loop.
 */
#include "platform/io/read_all.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using platform::Error;

// A body that hands out scripted pieces, one per read, then `end`.
class ScriptedBody : public platform::Body {
 public:
  ScriptedBody(std::vector<std::string> pieces, Error end) : pieces_(std::move(pieces)), end_(std::move(end)) {}

  asio::awaitable<platform::ReadResult> read(std::span<char> buffer) override {
    // The end is reported apart from the last bytes, so a body of exactly `limit` bytes takes one
    // more read to show that it is finished.
    if (next_ == pieces_.size()) co_return platform::ReadResult{0, end_};
    std::string& piece = pieces_[next_];
    std::size_t n = std::min(piece.size(), buffer.size());
    std::memcpy(buffer.data(), piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) ++next_;
    co_return platform::ReadResult{n, Error()};
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  Error end_;
};

// Blocks until the coroutine has stored its result; `whole` is captured by reference and is
// complete once run() returns.
platform::WholeBody readWhole(ScriptedBody& body, std::size_t limit) {
  platform::WholeBody whole;
  asio::io_context io;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { whole = co_await platform::readAll(body, limit); }, asio::detached);
  io.run();
  return whole;
}

}  // namespace

TEST(ReadAll, ReadsToTheEndWithinTheLimitAndStopsPastIt) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Error end;
    std::size_t limit;
    std::string bytes;
    std::string error;
    bool tooLong;
  };
  // A normal end leaves the error text empty. With limit 5, "abc" and "de" pass, while "abc" and
  // "def" set tooLong, and the sixth byte that gave it away stays in `bytes`. A failure such as
  // "reset" keeps its own text and leaves tooLong false.
  std::vector<Case> cases = {
      {"pieces joined", {"ab", "cd", "e"}, Error::eof(), 10, "abcde", "", false},
      {"empty body", {}, Error::eof(), 10, "", "", false},
      {"exactly the limit", {"abc", "de"}, Error::eof(), 5, "abcde", "", false},
      {"one byte past the limit", {"abc", "def"}, Error::eof(), 5, "abcdef", "body longer than 5 bytes", true},
      {"a broken body keeps its error", {"ab"}, Error("reset"), 10, "ab", "reset", false},
  };
  for (auto& c : cases) {
    ScriptedBody body(c.pieces, c.end);
    platform::WholeBody whole = readWhole(body, c.limit);
    EXPECT_EQ(whole.bytes, c.bytes) << c.name;
    EXPECT_EQ(whole.error.text(), c.error) << c.name;
    EXPECT_EQ(whole.tooLong, c.tooLong) << c.name;
  }
}
