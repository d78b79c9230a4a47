#pragma once

// Decoding an HTTP answer body: chunked framing undone in place, and gzip
// content decoded as it is read.

#include <zlib.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "body.hpp"
#include "error.hpp"

namespace platform::http {

// Undoes chunked coding in place: framing bytes are dropped and data bytes
// moved to the front, so the output never overtakes the input.
class ChunkDecoder {
 public:
  // A held stream keeps its decoder: only callers that ask pay for the hook.
  explicit ChunkDecoder(std::function<void(std::uint64_t)> onChunk) {
    if (onChunk) onChunk_ = std::make_unique<std::function<void(std::uint64_t)>>(std::move(onChunk));
  }
  bool done() const { return state_ == State::Done; }
  // Bytes came after the last chunk: the peer is out of step.
  bool overran() const { return overran_; }

  // Decodes `n` bytes in place; returns how many data bytes are now at the
  // front. Sets `error` at the first byte that cannot stand where it is.
  std::size_t decode(char* bytes, std::size_t n, Error& error);

 private:
  enum class State { Size, Extension, SizeLf, Data, DataCr, DataLf, TrailerStart, TrailerLine, TrailerLf, Done };

  void endSizeLine();
  // Takes one framing byte; false when it cannot stand there.
  bool step(char c);

  std::unique_ptr<std::function<void(std::uint64_t)>> onChunk_;
  State state_ = State::Size;
  bool overran_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t remaining_ = 0;
  int digits_ = 0;
};

// A gzip-coded body decoded on the fly; concatenated members are read one
// after another, as gzip tools write them.
class GzipBody final : public Body {
 public:
  explicit GzipBody(std::unique_ptr<Body> raw);
  ~GzipBody() override;
  GzipBody(const GzipBody&) = delete;
  GzipBody& operator=(const GzipBody&) = delete;

  boost::asio::awaitable<ReadResult> read(std::span<char> buffer) override;

 private:
  boost::asio::awaitable<ReadResult> inflateSome(std::span<char> buffer);

  std::unique_ptr<Body> raw_;
  z_stream stream_{};
  bool ready_ = false;
  bool memberEnded_ = false;
  std::unique_ptr<unsigned char[]> input_;
  Error rawError_;
  Error finished_;
};

}  // namespace platform::http
