#pragma once

// The rig's own caller of `proxy`: it reads the relayed stream with the
// platform HTTP client and checks that every line of every event arrives, in
// order, each as a chunk of its own. The relay holds 4,096 bytes of a line:
// a longer line comes as 4,096-byte pieces and the rest, each a line of its
// own (a line of exactly 4,096 bytes is followed by an empty one).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/core/cancel.hpp"
#include "platform/core/error.hpp"

namespace rig {

// What the relay delivered, against what it should have.
struct RelayCounts {
  std::int64_t expected = 0;  // lines
  std::int64_t received = 0;
  bool inOrder = true;
  bool oneChunkEach = true;
  std::string error;
};

class ProxyCaller {
 public:
  // `size`: the payload size of the events; `copyFd`: where the relayed bytes
  // are copied (the report's log).
  ProxyCaller(std::int64_t size, int copyFd);

  boost::asio::awaitable<void> run(std::string url, platform::Cancel cancel);

  // Lines that `published` events make: the id line, the pieces of the data
  // line and the blank.
  std::int64_t linesOf(std::int64_t published) const { return published * linesPerEvent_; }
  RelayCounts counts(std::int64_t published) const;

  bool answered() const { return status_ != 0; }
  int status() const { return status_; }
  const platform::Error& error() const { return error_; }
  // Why the copy of the relayed bytes could not be written; empty while it could.
  const std::string& copyFailure() const { return copyFailure_; }
  std::int64_t lines() const { return lines_; }
  bool inOrder() const { return inOrder_; }
  bool oneChunkEach() const { return oneChunkEach_; }
  std::int64_t chunks() const { return chunks_; }

  // For tests: feeds relayed bytes and chunk sizes as the reading does.
  void chunk(std::uint64_t size);
  void copy(std::string_view bytes);
  void take(std::string_view bytes);

 private:
  void line(std::string_view text);
  std::string expectedLine(std::int64_t index) const;

  std::int64_t size_;
  int copyFd_;
  std::int64_t linesPerEvent_;
  int status_ = 0;
  platform::Error error_;
  std::string copyFailure_;
  std::string partial_;
  std::deque<std::uint64_t> chunkSizes_;  // announced, not yet matched to a line
  std::int64_t lines_ = 0;
  std::int64_t chunks_ = 0;
  bool inOrder_ = true;
  bool oneChunkEach_ = true;
};

}  // namespace rig
