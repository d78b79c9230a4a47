/*
 * Tests how LineReader splits a body into lines, strips LF or CR LF, and breaks up lines too long
 * for 4096 bytes with their line end. The expected lines stand in one table, and each input is fed
 * through ScriptedBody in several splits, since the result must not depend on read sizes. readAll
 * collects lines up to the first error, which it keeps for the test to check.
 */
#include "platform/io/line_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using platform::Error;
using platform::LineReader;

// A body that hands out scripted pieces, one per read, then `end`.
class ScriptedBody : public platform::Body {
 public:
  ScriptedBody(std::vector<std::string> pieces, Error end) : pieces_(std::move(pieces)), end_(std::move(end)) {}

  asio::awaitable<platform::ReadResult> read(std::span<char> buffer) override {
    ++reads;
    // The end comes in a read of its own with 0 bytes, never together with data, and is repeated
    // on later reads.
    if (next_ == pieces_.size()) co_return platform::ReadResult{0, end_};
    std::string& piece = pieces_[next_];
    std::size_t n = std::min(piece.size(), buffer.size());
    std::memcpy(buffer.data(), piece.data(), n);
    piece.erase(0, n);
    // Moves on only when the piece is used up, so a piece larger than the buffer is spread over
    // several reads.
    if (piece.empty()) ++next_;
    co_return platform::ReadResult{n, Error()};
  }

  int reads = 0;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  Error end_;
};

// What one reading gave: the lines in order, and the error that ended it, which is eof for a body
// that ended normally.
struct Outcome {
  std::vector<std::string> lines;
  Error error;
};

// Runs the reader on a loop of its own until readLine reports an error. The lambda captures locals
// by reference, which holds because run() comes back before they go out of scope.
Outcome readAll(ScriptedBody& body) {
  Outcome outcome;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        LineReader reader(body);
        for (;;) {
          auto [line, error] = co_await reader.readLine();
          if (error) {
            outcome.error = error;
            co_return;
          }
          outcome.lines.emplace_back(line);
        }
      },
      asio::detached);
  io.run();
  return outcome;
}

// The last piece may be shorter than `size`; empty input gives no pieces at all, so the first read
// already reports the end.
std::vector<std::string> splitEvery(const std::string& bytes, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < bytes.size(); i += size) pieces.push_back(bytes.substr(i, size));
  return pieces;
}

// The fixed seed makes a failing split repeatable. Sizes go up to 5000, so a piece can be longer
// than the 4096 bytes a line may take.
std::vector<std::string> splitRandomly(const std::string& bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> size(1, 5000);
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = size(random);
    pieces.push_back(bytes.substr(i, n));
    // May step past the end on the last piece, where substr has already cut the length down; the
    // loop then stops.
    i += n;
  }
  return pieces;
}

std::string as(std::size_t n) { return std::string(n, 'a'); }

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

// A line and its line end share 4096 bytes: 4094 bytes with CR LF just fit, and 10000 bytes come
// as 4096 + 4096 + 1808. With 4095 bytes and CR LF, the CR would be byte 4096, so it is held back
// for its LF; the line comes out without it and the pair then gives an empty line. A held CR that
// no LF follows opens the next piece, as in "\rb".
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"empty body", "", {}},
      {"CR LF, LF, empty line, last line unterminated", "a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"CR not before LF stays", "a\rb\r\n\r", {"a\rb", "\r"}},
      {"lone CR LF is an empty line", "\r\n", {""}},
      {"4095 bytes and LF arrive whole", as(4095) + "\n", {as(4095)}},
      {"4096 bytes and LF give an empty line after", as(4096) + "\n", {as(4096), ""}},
      {"4094 bytes and CR LF arrive whole", as(4094) + "\r\n", {as(4094)}},
      {"4095 bytes and CR LF keep the pair together", as(4095) + "\r\n", {as(4095), ""}},
      {"10000 bytes come as three pieces", as(10000) + "\nz\n", {as(4096), as(4096), as(1808), "z"}},
      {"a long last line without LF", as(5000), {as(4096), as(904)}},
      {"CR at a piece boundary without LF stays in the line", as(4095) + "\rb", {as(4095), "\rb"}},
  };
  return table;
}

TEST(LineReader, SplitsLinesAlikeWhateverTheReadSizes) {
  for (const Case& c : cases()) {
    // For the empty input the first split is one empty piece, a read of 0 bytes without an error,
    // which must count neither as a line nor as the end.
    std::vector<std::vector<std::string>> splits = {{c.input},
                                                    splitEvery(c.input, 1),
                                                    splitEvery(c.input, 7),
                                                    splitEvery(c.input, 4096),
                                                    splitRandomly(c.input, 1),
                                                    splitRandomly(c.input, 2)};
    for (std::size_t i = 0; i < splits.size(); ++i) {
      ScriptedBody body(splits[i], Error::eof());
      Outcome outcome = readAll(body);
      EXPECT_EQ(outcome.lines, c.lines) << c.name << ", split " << i;
      EXPECT_TRUE(outcome.error.isEof()) << c.name << ", split " << i;
    }
  }
}

TEST(LineReader, DeliversTheLastBytesBeforeAFailure) {
  ScriptedBody body({"one\ntw", "o"}, Error("connection reset by peer"));
  Outcome outcome = readAll(body);
  // "two" is joined from two reads and, though no LF ended it, is delivered before the error.
  EXPECT_EQ(outcome.lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(outcome.error.text(), "connection reset by peer");
}

TEST(LineReader, HandsOverALineWithoutReadingFurther) {
  ScriptedBody body({"first\nsecond", "\n"}, Error::eof());
  // Starts at -1 so that a coroutine that never got this far can't pass for a right count.
  int readsBeforeSecond = -1;
  std::string first;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        LineReader reader(body);
        first = std::string((co_await reader.readLine()).first);
        readsBeforeSecond = body.reads;
        (void)co_await reader.readLine();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(first, "first");
  // One read brought all of "first\n", so the reader must return the line at once; on a live
  // connection a further read could wait for bytes that are slow to come.
  EXPECT_EQ(readsBeforeSecond, 1);
}

}  // namespace
