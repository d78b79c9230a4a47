/*
 * Decodes an HTTP answer's body in two independent layers. The chunk decoder is a state machine
 * fed one buffer after another: decode() moves data in bulk and passes framing bytes to step(),
 * and because the state lives in the object, a size line or chunk may be split between buffers.
 * The gzip body pulls from the body it owns only when zlib has used up its input, and repeats the
 * first error it returned on later reads.
 */
#include "answer_decoding.hpp"

#include <algorithm>
#include <cstring>

namespace platform::http {

namespace {

namespace asio = boost::asio;

constexpr std::size_t gzipInputSize = 4096;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t ChunkDecoder::decode(char* bytes, std::size_t n, Error& error) {
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < n && state_ != State::Done) {
    if (state_ == State::Data) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, n - in));
      // The ranges may overlap, hence memmove. For "5\r\nhello" the data moves from offset 3 to
      // offset 0.
      std::memmove(bytes + out, bytes + in, take);
      in += take;
      out += take;
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::DataCr;
      continue;
    }
    if (!step(bytes[in++])) {
      error = Error("malformed chunked encoding");
      return out;
    }
  }
  overran_ = in < n && state_ == State::Done;
  return out;
}

void ChunkDecoder::endSizeLine() {
  // The zero-size chunk ends the data, so it leads to the trailer and is not reported to the hook.
  if (size_ != 0 && onChunk_) (*onChunk_)(size_);
  state_ = size_ == 0 ? State::TrailerStart : State::Data;
  remaining_ = size_;
  size_ = 0;
  digits_ = 0;
}

bool ChunkDecoder::step(char c) {
  switch (state_) {
    case State::Size:
      if (int v = hexValue(c); v >= 0) {
        // Fifteen hex digits, leading zeros included, stay below 2^60, so size_ cannot overflow;
        // "1a" gives 1 * 16 + 10 = 26.
        if (++digits_ > 15) return false;
        size_ = size_ * 16 + static_cast<std::uint64_t>(v);
        return true;
      }
      if (digits_ == 0) return false;
      if (c == ';' || c == ' ' || c == '\t') state_ = State::Extension;
      else if (c == '\r') state_ = State::SizeLf;
      else if (c == '\n') endSizeLine();
      else return false;
      return true;
    case State::Extension:
      if (c == '\n') endSizeLine();
      return true;
    case State::SizeLf:
      if (c != '\n') return false;
      endSizeLine();
      return true;
    case State::DataCr:
      if (c == '\r') state_ = State::DataLf;
      else if (c == '\n') state_ = State::Size;
      else return false;
      return true;
    case State::DataLf:
      if (c != '\n') return false;
      state_ = State::Size;
      return true;
    case State::TrailerStart:
      // A line that starts with its own end is the blank line closing the trailer; other lines are
      // skipped.
      state_ = c == '\r' ? State::TrailerLf : c == '\n' ? State::Done : State::TrailerLine;
      return true;
    case State::TrailerLine:
      if (c == '\n') state_ = State::TrailerStart;
      return true;
    case State::TrailerLf:
      if (c != '\n') return false;
      state_ = State::Done;
      return true;
    case State::Data:
    case State::Done:
      break;
  }
  return false;
}

GzipBody::GzipBody(std::unique_ptr<Body> raw) : raw_(std::move(raw)) {
  // Adding 16 makes zlib expect a gzip header and trailer instead of its own.
  ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
}

GzipBody::~GzipBody() {
  if (ready_) inflateEnd(&stream_);
}

asio::awaitable<ReadResult> GzipBody::read(std::span<char> buffer) {
  if (!ready_) co_return ReadResult{0, Error("gzip: cannot set up the decoder")};
  if (finished_) co_return ReadResult{0, finished_};
  ReadResult result = co_await inflateSome(buffer);
  if (result.error) finished_ = result.error;
  co_return result;
}

asio::awaitable<ReadResult> GzipBody::inflateSome(std::span<char> buffer) {
  for (;;) {
    if (stream_.avail_in == 0 && !rawError_) {
      if (!input_) input_ = std::make_unique<unsigned char[]>(gzipInputSize);
      ReadResult raw = co_await raw_->read(std::span<char>(reinterpret_cast<char*>(input_.get()), gzipInputSize));
      stream_.next_in = input_.get();
      stream_.avail_in = static_cast<uInt>(raw.n);
      // Bytes can come with an error, so it is held back until they are decoded.
      rawError_ = raw.error;
    }
    if (stream_.avail_in == 0) {
      // The raw end is clean only right after a complete member; elsewhere, or with no input at
      // all, the content was cut short.
      bool clean = rawError_.isEof() && memberEnded_;
      co_return ReadResult{0, clean ? Error::eof() : rawError_.isEof() ? Error::unexpectedEof() : rawError_};
    }
    if (memberEnded_) {
      // Input left after a member starts the next one; the reset keeps next_in and avail_in.
      inflateReset(&stream_);
      memberEnded_ = false;
    }
    stream_.next_out = reinterpret_cast<unsigned char*>(buffer.data());
    stream_.avail_out = static_cast<uInt>(buffer.size());
    int status = inflate(&stream_, Z_NO_FLUSH);
    std::size_t produced = buffer.size() - stream_.avail_out;
    if (status == Z_STREAM_END) {
      memberEnded_ = true;
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      std::string reason = stream_.msg != nullptr ? stream_.msg : "corrupt input";
      co_return ReadResult{produced, Error("gzip: " + reason)};
    }
    // A gzip header alone yields no output, so the loop goes on rather than returning zero bytes
    // without an error.
    if (produced > 0) co_return ReadResult{produced, Error()};
  }
}

}  // namespace platform::http
