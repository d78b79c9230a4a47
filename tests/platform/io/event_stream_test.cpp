/*
 * Tests how EventReader cuts a byte stream into blocks at blank lines, with LF, CR and CR LF line
 * ends mixed. ScriptedBody plays the stream, readAll turns each result into a string, and events
 * runs both on an io_context of its own, so that a test compares one list of strings. Two tests
 * drive their bodies directly, because they need two readers on one loop or the number of reads.
 */
#include "platform/io/event_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using platform::Error;
using platform::EventReader;
using platform::ReadResult;

// A body that hands out fixed pieces, the last one together with `outcome`.
class ScriptedBody : public platform::Body {
 public:
  ScriptedBody(std::vector<std::string> pieces, Error outcome) : pieces_(std::move(pieces)), outcome_(outcome) {}

  asio::awaitable<ReadResult> read(std::span<char> buffer) override {
    ++reads;
    // Past the last piece, or with no pieces at all, each read gives 0 bytes and the outcome
    // again.
    if (next_ == pieces_.size()) co_return ReadResult{0, outcome_};
    std::string& piece = pieces_[next_];
    std::size_t n = std::min(buffer.size(), piece.size());
    std::memcpy(buffer.data(), piece.data(), n);
    piece.erase(0, n);
    // A buffer smaller than the piece takes only its front; the rest stays for the next read, and
    // the outcome is held back until then.
    if (!piece.empty()) co_return ReadResult{n, Error()};
    ++next_;
    // The outcome travels with the final bytes: for {"a\n\n"} one read gives 3 bytes and the
    // outcome, so a reader must use the bytes before it acts on the error.
    co_return ReadResult{n, next_ == pieces_.size() ? outcome_ : Error()};
  }

  int reads = 0;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  Error outcome_;
};

// Reads until the reader reports an outcome `repeats` times; every result as
// "[block]", "end" or "error:text".
asio::awaitable<std::vector<std::string>> readAll(platform::Body& body, int repeats) {
  EventReader reader(body);
  std::vector<std::string> out;
  while (repeats > 0) {
    auto [block, error] = co_await reader.next();
    if (!error) {
      out.push_back("[" + std::string(block) + "]");
      continue;
    }
    // Error::canceled() is expected to count as an end too, so it shows up as "end" and not as
    // "error:" with a text.
    out.push_back(error.isEof() ? "end" : "error:" + error.text());
    --repeats;
  }
  co_return out;
}

std::vector<std::string> events(std::vector<std::string> pieces, Error outcome = Error::eof(), int repeats = 1) {
  asio::io_context io;
  std::vector<std::string> out;
  // The coroutine holds `body` by reference and its completion handler writes `out`, so both must
  // live until run() returns.
  ScriptedBody body(std::move(pieces), outcome);
  asio::co_spawn(io, readAll(body, repeats), [&](std::exception_ptr, std::vector<std::string> v) { out = v; });
  io.run();
  return out;
}

TEST(EventReader, Framing) {
  struct Case {
    std::string body;
    std::vector<std::string> expected;
  };
  // Two line ends in a row separate blocks, and they need not be alike: LF CR LF ends "c", CR LF
  // LF ends "x". In "a\r\n\r\r" the separator is the final CR CR, so the first CR LF stays in the
  // block. A line end left over after a separator opens the next block, as in "[\ny]". The last
  // row gives its lengths because a NUL would otherwise end the string early.
  std::vector<Case> cases = {
      {"data:a\n\ndata:b\n\n", {"[data:a]", "[data:b]", "end"}},
      {"a\r\n\r\nb\r\rc\n\r\nd", {"[a]", "[b]", "[c]", "[d]", "end"}},
      {"x\r\n\ny\n\n", {"[x]", "[y]", "end"}},
      {"\n\nz\n\n", {"[]", "[z]", "end"}},
      {"x\n\n\ny\n\n", {"[x]", "[\ny]", "end"}},
      {"id:7\ndata:hi\n\n", {"[id:7\ndata:hi]", "end"}},
      {"a\n\n", {"[a]", "end"}},
      {"a\n\n\n", {"[a]", "[\n]", "end"}},
      {"a\r\n\r\r", {"[a\r\n]", "end"}},
      {"a\n\r\r\n", {"[a\n]", "[\n]", "end"}},
      {"", {"end"}},
      {std::string("\x00\xff\r\r", 4), {std::string("[\x00\xff]", 4), "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    EXPECT_EQ(events({c.body}), c.expected);
  }
}

TEST(EventReader, BlocksDoNotDependOnHowBytesAreSplit) {
  // Split by hand: x ends at CR LF CR LF, CR CR with nothing before it gives the empty block, y
  // ends at LF CR LF, and LF z CR is left when the body ends.
  const std::string sample = "x\r\n\r\n\r\ry\n\r\n\nz\r";
  const std::vector<std::string> expected = {"[x]", "[]", "[y]", "[\nz\r]", "end"};
  ASSERT_EQ(events({sample}), expected);
  // Every way of cutting the sample into consecutive pieces.
  for (unsigned cuts = 0; cuts < (1u << (sample.size() - 1)); ++cuts) {
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < sample.size(); ++i) {
      pieces.back() += sample[i];
      // Bit i of `cuts` starts a new piece after byte i. The 14 bytes have 13 gaps, so 8192 splits
      // are tried; cuts = 1 gives "x" and then the other 13 bytes.
      if (i + 1 < sample.size() && (cuts >> i & 1)) pieces.emplace_back();
    }
    ASSERT_EQ(events(pieces), expected) << testing::PrintToString(pieces);
  }
}

TEST(EventReader, PendingBytesComeOutBeforeAFailure) {
  Error broken("unexpected EOF");
  // The unfinished "data:par" comes out as a block first. Asking for two outcomes shows that the
  // failure is reported again on the next call.
  EXPECT_EQ(events({"data:a\n\ndata:par"}, broken, 2),
            (std::vector<std::string>{"[data:a]", "[data:par]", "error:unexpected EOF", "error:unexpected EOF"}));
  EXPECT_EQ(events({"data:par"}, Error::canceled()), (std::vector<std::string>{"[data:par]", "end"}));
  EXPECT_EQ(events({}, Error::canceled()), (std::vector<std::string>{"end"}));
  EXPECT_EQ(events({"\n\n"}, broken), (std::vector<std::string>{"[]", "error:unexpected EOF"}));
}

TEST(EventReader, BlockAndSeparatorMustFitIn65536Bytes) {
  const std::string tooLong = "error:" + EventReader::tooLong().text();
  // 65534 bytes and the two of LF LF make exactly 65536; the string below is one byte over.
  std::string fits(65534, 'a');
  std::string overflows(65535, 'b');
  // Pieces of 1000 bytes fill the reader over many reads, while 70000 puts the whole body into a
  // single piece.
  for (std::size_t piece : {std::size_t{1000}, std::size_t{70000}}) {
    SCOPED_TRACE(piece);
    auto split = [piece](const std::string& body) {
      std::vector<std::string> pieces;
      for (std::size_t i = 0; i < body.size(); i += piece) pieces.push_back(body.substr(i, piece));
      return pieces;
    };
    EXPECT_EQ(events(split(fits + "\n\nnext\n\n")), (std::vector<std::string>{"[" + fits + "]", "[next]", "end"}));
    // The error comes first, the next call hands out the 65536 bytes held (the b's and the first
    // LF), and the error then returns, so "next" is never reached.
    EXPECT_EQ(events(split(overflows + "\n\nnext\n\n"), Error::eof(), 2),
              (std::vector<std::string>{tooLong, "[" + overflows + "\n]", tooLong}));
  }
}

// Readers on one thread read into one shared buffer while nothing is pending;
// a block handed out stays intact while another reader reads, and bytes
// after it stay with their own reader.
TEST(EventReader, BlocksOutliveOtherReadersReads) {
  asio::io_context io;
  ScriptedBody first({"alpha\n\nrest of a", "lpha\n\n"}, Error::eof());
  ScriptedBody second({"beta-beta-beta\n\nrest of beta\n\n"}, Error::eof());
  std::vector<std::string> got;
  auto readBoth = [&]() -> asio::awaitable<void> {
    EventReader a(first), b(second);
    auto [alpha, alphaError] = co_await a.next();
    auto [beta, betaError] = co_await b.next();
    // Both blocks are copied only after the second reader has read, so an `alpha` overwritten by
    // that read would show up here.
    got = {std::string(alpha), std::string(beta)};
    got.push_back(std::string((co_await a.next()).block));
    got.push_back(std::string((co_await b.next()).block));
  };
  asio::co_spawn(io, readBoth(), asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"alpha", "beta-beta-beta", "rest of alpha", "rest of beta"}));
}

TEST(EventReader, ReadsNothingUntilAskedAndNothingAfterTheEnd) {
  asio::io_context io;
  ScriptedBody body({"a\n\n"}, Error::eof());
  std::vector<std::string> got;
  { EventReader idle(body); }
  EXPECT_EQ(body.reads, 0);
  asio::co_spawn(io, readAll(body, 3), [&](std::exception_ptr, std::vector<std::string> v) { got = v; });
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"[a]", "end", "end", "end"}));
  // The single read brought the block and the end together; the two further "end" results came
  // without touching the body.
  EXPECT_EQ(body.reads, 1);
}

}  // namespace
