#pragma once

// Undoing chunked transfer coding in a response body as it arrives.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "platform/core/error.hpp"

namespace platform::http::detail {

// Undoes chunked coding in place: framing bytes are dropped and data bytes
// moved to the front, so the output never overtakes the input.
class ChunkDecoder {
 public:
  // A held stream keeps its decoder: only callers that ask pay for the hook.
  explicit ChunkDecoder(std::function<void(std::uint64_t)> onChunk);

  bool done() const { return state_ == State::Done; }
  // Bytes came after the last chunk: the peer is out of step.
  bool overran() const { return overran_; }

  // Decodes the `n` bytes at `bytes`; the count of data bytes now at their
  // front, with the error when the framing is malformed.
  [[nodiscard]] std::pair<std::size_t, Error> decode(char* bytes, std::size_t n);

 private:
  enum class State { Size, Extension, SizeLf, Data, DataCr, DataLf, TrailerStart, TrailerLine, TrailerLf, Done };

  void endSizeLine();
  bool step(char c);

  std::unique_ptr<std::function<void(std::uint64_t)>> onChunk_;
  State state_ = State::Size;
  bool overran_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t remaining_ = 0;
  int digits_ = 0;
};

}  // namespace platform::http::detail
