#pragma once

// The rig's own caller of `proxy`: it reads the relayed stream with the
// platform HTTP client and checks that every line of every event arrives, in
// order, each as a chunk of its own.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/core/cancel.hpp"
#include "platform/core/error.hpp"

namespace rig {

class ProxyCaller {
 public:
  // `size`: the payload size of the events; `copyFd`: where the relayed bytes
  // are copied (the report's log).
  ProxyCaller(std::int64_t size, int copyFd) : size_(size), copyFd_(copyFd) {}

  boost::asio::awaitable<void> run(std::string url, platform::Cancel cancel);

  // Lines that `published` events make (each line of the block and the blank).
  static std::int64_t linesOf(std::int64_t published) { return published * 3; }

  bool answered() const { return status_ != 0; }
  int status() const { return status_; }
  const platform::Error& error() const { return error_; }
  std::int64_t lines() const { return lines_; }
  bool inOrder() const { return inOrder_; }
  bool oneChunkEach() const { return oneChunkEach_; }
  std::int64_t chunks() const { return chunks_; }

  // For tests: feeds relayed bytes and chunk sizes as the reading does.
  void chunk(std::uint64_t size);
  void take(std::string_view bytes);

 private:
  void line(std::string_view text);
  std::string expectedLine(std::int64_t index) const;

  std::int64_t size_;
  int copyFd_;
  int status_ = 0;
  platform::Error error_;
  std::string partial_;
  std::deque<std::uint64_t> chunkSizes_;  // announced, not yet matched to a line
  std::int64_t lines_ = 0;
  std::int64_t chunks_ = 0;
  bool inOrder_ = true;
  bool oneChunkEach_ = true;
};

}  // namespace rig
