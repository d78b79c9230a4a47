/*
 * Strips chunked framing from a body that arrives in pieces of any size. decode() drives a state
 * machine kept in members, so a piece may end anywhere, even inside a size line. Data is moved in
 * blocks, while framing goes byte by byte through step(), and endSizeLine() turns a finished size
 * into data to expect or, for zero, the trailer.
 */
#include "platform/http/detail/chunk_decoder.hpp"

#include <algorithm>
#include <cstring>

#include "platform/core/text.hpp"

namespace platform::http::detail {

ChunkDecoder::ChunkDecoder(std::function<void(std::uint64_t)> onChunk) {
  if (onChunk) onChunk_ = std::make_unique<std::function<void(std::uint64_t)>>(std::move(onChunk));
}

std::pair<std::size_t, Error> ChunkDecoder::decode(char* bytes, std::size_t n) {
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < n && state_ != State::Done) {
    if (state_ == State::Data) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - in));
      // Source and target can overlap, which rules out memcpy: in "5\r\nhello" the data moves from
      // offset 3 to 0.
      std::memmove(bytes + out, bytes + in, take);
      in += take;
      out += take;
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::DataCr;
      continue;
    }
    if (!step(bytes[in++])) return {out, Error("malformed chunked encoding")};
  }
  overran_ = in < n && state_ == State::Done;
  return {out, Error()};
}

void ChunkDecoder::endSizeLine() {
  // The hook hears of a chunk before its data is moved, and not of the final empty one.
  if (size_ != 0 && onChunk_) (*onChunk_)(size_);
  state_ = size_ == 0 ? State::TrailerStart : State::Data;
  remaining_ = size_;
  size_ = 0;
  digits_ = 0;
}

// Takes one framing byte; false when it cannot stand there.
bool ChunkDecoder::step(char c) {
  switch (state_) {
    case State::Size:
      if (int v = hexValue(c); v >= 0) {
        // Fifteen hex digits fill 60 bits, so size_ cannot overflow; leading zeros count towards
        // the limit too.
        if (++digits_ > 15) return false;
        size_ = size_ * 16 + static_cast<std::uint64_t>(v);
        return true;
      }
      if (digits_ == 0) return false;
      if (c == ';' || c == ' ' || c == '\t')
        state_ = State::Extension;
      else if (c == '\r')
        state_ = State::SizeLf;
      else if (c == '\n')
        endSizeLine();
      else
        return false;
      return true;
    case State::Extension:
      if (c == '\n') endSizeLine();
      return true;
    case State::SizeLf:
      if (c != '\n') return false;
      endSizeLine();
      return true;
    case State::DataCr:
      if (c == '\r')
        state_ = State::DataLf;
      else if (c == '\n')
        state_ = State::Size;
      else
        return false;
      return true;
    case State::DataLf:
      if (c != '\n') return false;
      state_ = State::Size;
      return true;
    case State::TrailerStart:
      // An empty line ends the body; any other line is a trailer field and is skipped.
      state_ = c == '\r' ? State::TrailerLf : c == '\n' ? State::Done : State::TrailerLine;
      return true;
    case State::TrailerLine:
      if (c == '\n') state_ = State::TrailerStart;
      return true;
    case State::TrailerLf:
      if (c != '\n') return false;
      state_ = State::Done;
      return true;
    // decode() handles these two states itself and never calls step() in them.
    case State::Data:
    case State::Done:
      break;
  }
  return false;
}

}  // namespace platform::http::detail
