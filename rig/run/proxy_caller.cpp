/*
 * Checks a relayed stream while reading it. run() hands the bytes of each read first to copy(),
 * which logs them, then to take(), which joins them into lines for line() to compare with
 * expectedLine(). Chunk sizes come separately through chunk() and wait in a queue, so a chunk's
 * size must be queued before its line is completed. The two verdict flags only ever go from true
 * to false.
 */
#include "rig/run/proxy_caller.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/http/client/client.hpp"
#include "rig/settings/event.hpp"

namespace rig {

namespace asio = boost::asio;

namespace {

constexpr std::size_t relayLine = 4096;

// Pieces the relay cuts a line of `length` bytes into; the last is what
// remains, empty when the length is a multiple of the piece.
std::int64_t piecesOf(std::size_t length) { return static_cast<std::int64_t>(length / relayLine) + 1; }

}  // namespace

ProxyCaller::ProxyCaller(std::int64_t size, int copyFd)
    : size_(size), copyFd_(copyFd), linesPerEvent_(2 + piecesOf(eventBlock(1, size).size() - 6)) {}

std::string ProxyCaller::expectedLine(std::int64_t index) const {
  std::int64_t seq = index / linesPerEvent_ + 1;
  std::int64_t line = index % linesPerEvent_;
  if (line == 0) return "id: " + std::to_string(seq);
  if (line == linesPerEvent_ - 1) return "";
  std::string block = eventBlock(seq, size_);
  std::string data = block.substr(block.find('\n') + 1);
  auto offset = static_cast<std::size_t>(line - 1) * relayLine;
  return offset < data.size() ? data.substr(offset, relayLine) : "";
}

RelayCounts ProxyCaller::counts(std::int64_t published) const {
  return RelayCounts{linesOf(published), lines_, inOrder_, oneChunkEach_, error_.text()};
}

asio::awaitable<void> ProxyCaller::run(std::string url, platform::Cancel cancel) {
  platform::http::ClientRequest request;
  request.url = url;
  // The relay's own cutting into chunks is what is checked, so no gzip.
  request.header.set("Accept-Encoding", "identity");
  request.cancel = cancel;
  request.onChunk = [this](std::uint64_t size) { chunk(size); };
  auto [response, error] = co_await platform::http::roundTrip(std::move(request));
  if (error) {
    // Cancelling is how the rig ends this reading, so it is not kept as an error.
    if (!error.isCanceled()) error_ = error;
    co_return;
  }
  status_ = response.status;
  if (status_ != 200) {
    error_ = platform::Error("proxy answered " + std::to_string(status_));
    co_return;
  }
  char buffer[8192];
  for (;;) {
    platform::ReadResult got = co_await response.body->read(buffer);
    // Bytes are used before the error is looked at, since one read may bring both.
    if (got.n > 0) {
      copy(std::string_view(buffer, got.n));
      take(std::string_view(buffer, got.n));
    }
    if (got.error) {
      if (!got.error.isCanceled() && !got.error.isEof()) error_ = got.error;
      co_return;
    }
  }
}

void ProxyCaller::copy(std::string_view bytes) {
  // A write may take only part of the bytes, so the rest is tried again. The first failure ends
  // the copying for good, but the checks go on.
  while (!bytes.empty() && copyFailure_.empty()) {
    ssize_t n = ::write(copyFd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      copyFailure_ = n < 0 ? std::strerror(errno) : "nothing written";
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ProxyCaller::chunk(std::uint64_t size) {
  ++chunks_;
  chunkSizes_.push_back(size);
}

void ProxyCaller::take(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      // A line cut off by the end of a read waits here for its remainder.
      partial_.append(bytes);
      return;
    }
    partial_.append(bytes.substr(0, lf));
    line(partial_);
    partial_.clear();
    bytes.remove_prefix(lf + 1);
  }
}

void ProxyCaller::line(std::string_view text) {
  if (text != expectedLine(lines_)) inOrder_ = false;
  ++lines_;
  // Each line with its line feed must have come as exactly one chunk.
  if (chunkSizes_.empty() || chunkSizes_.front() != text.size() + 1) {
    // A line of 4096 bytes needs a chunk of 4097, a blank line a chunk of 1. After a mismatch,
    // sizes no longer pair with lines, so the queue is dropped.
    oneChunkEach_ = false;
    chunkSizes_.clear();
    return;
  }
  chunkSizes_.pop_front();
}

}  // namespace rig
