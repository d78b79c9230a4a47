// The HTTP client's response decoding, fed in pieces of fuzzed sizes: the
// chunked decoder against a plain model of the framing read from the whole
// input, and the gzip body against what was compressed (whole, or cut
// short), or on arbitrary bytes the same outcome however they are split.
//
// The first input byte picks the case, then come the piece sizes (see
// split_body.hpp), then the bytes.

#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/split_body.hpp"
#include "platform/http/client/detail/response_body.hpp"
#include "platform/http/detail/chunk_decoder.hpp"

namespace {

struct Framed {
  std::string data;
  std::vector<std::uint64_t> sizes;  // of each chunk but the last, empty one
  bool done = false;
  bool malformed = false;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Chunked framing read from the whole input at once: size line (1 to 15 hex
// digits, then an extension up to LF, or CRLF, or LF), data, CRLF or LF; a
// size of 0 starts the trailer, which ends at an empty line.
Framed modelChunked(std::string_view in) {
  Framed f;
  std::size_t i = 0;
  auto bad = [&] {
    f.malformed = true;
    return f;
  };
  // A line end at `i`: CRLF or LF. 0 when the input ends first, -1 when malformed.
  auto lineEnd = [&](std::size_t at) -> int {
    if (at == in.size()) return 0;
    if (in[at] == '\n') return 1;
    if (in[at] != '\r') return -1;
    if (at + 1 == in.size()) return 0;
    return in[at + 1] == '\n' ? 2 : -1;
  };
  for (;;) {
    std::uint64_t size = 0;
    int digits = 0;
    for (; i < in.size() && hexValue(in[i]) >= 0; ++i) {
      if (++digits > 15) return bad();
      size = size * 16 + static_cast<std::uint64_t>(hexValue(in[i]));
    }
    if (i == in.size()) return f;
    if (digits == 0) return bad();
    if (in[i] == ';' || in[i] == ' ' || in[i] == '\t') {
      std::size_t lf = in.find('\n', i);
      if (lf == std::string_view::npos) return f;
      i = lf + 1;
    } else {
      int end = lineEnd(i);
      if (end < 0) return bad();
      if (end == 0) return f;
      i += static_cast<std::size_t>(end);
    }
    if (size == 0) {
      for (;;) {
        if (i == in.size()) return f;
        if (in[i] == '\n' || in[i] == '\r') {
          int end = lineEnd(i);
          if (end < 0) return bad();
          f.done = end > 0;
          return f;
        }
        std::size_t lf = in.find('\n', i);
        if (lf == std::string_view::npos) return f;
        i = lf + 1;
      }
    }
    f.sizes.push_back(size);
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, in.size() - i));
    f.data.append(in.substr(i, take));
    i += take;
    if (take < size) return f;
    int end = lineEnd(i);
    if (end < 0) return bad();
    if (end == 0) return f;
    i += static_cast<std::size_t>(end);
  }
}

std::size_t pieceAt(const std::vector<std::size_t>& pieces, std::size_t k, std::size_t left) {
  return std::min(left, k < pieces.size() ? pieces[k] : left);
}

void checkChunked(std::string_view data, const std::vector<std::size_t>& pieces) {
  Framed want = modelChunked(data);
  std::vector<std::uint64_t> sizes;
  platform::http::detail::ChunkDecoder decoder([&](std::uint64_t size) { sizes.push_back(size); });
  std::string out;
  platform::Error error;
  for (std::size_t at = 0, k = 0; at < data.size() && !decoder.done() && !error; ++k) {
    std::size_t n = pieceAt(pieces, k, data.size() - at);
    std::string piece(data.substr(at, n));
    at += n;
    auto [taken, pieceError] = decoder.decode(piece.data(), n);
    out.append(piece.data(), taken);
    error = pieceError;
  }
  if (out != want.data || sizes != want.sizes) std::abort();
  if (static_cast<bool>(error) != want.malformed || decoder.done() != want.done) std::abort();
}

// What a gzip body gives over `data` split into `pieces`, read a few bytes
// at a time; reading stops past `limit` bytes.
[[nodiscard]] std::pair<std::string, platform::Error> readGzip(std::string_view data, std::vector<std::size_t> pieces,
                                                               std::size_t limit) {
  boost::asio::io_context io;
  std::string out;
  platform::Error end;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto body = platform::http::detail::makeGzipBody(std::make_unique<fuzz::SplitBody>(data, std::move(pieces)));
        char buffer[13];
        while (out.size() <= limit) {
          platform::ReadResult got = co_await body->read(buffer);
          out.append(buffer, got.n);
          if (got.error) {
            end = got.error;
            co_return;
          }
        }
      },
      boost::asio::detached);
  io.run();
  return {out, end};
}

std::string gzipped(std::string_view text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    std::abort();
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// `text` compressed as two gzip members (split at `split`), maybe cut short
// by `cut` bytes: the whole text and a clean end, or a prefix of it and a failure.
void checkGzipOf(std::string_view text, std::size_t split, std::size_t cut, const std::vector<std::size_t>& pieces) {
  split = std::min(split, text.size());
  std::string packed = gzipped(text.substr(0, split)) + gzipped(text.substr(split));
  cut = std::min(cut, packed.size());
  packed.resize(packed.size() - cut);
  auto [out, end] = readGzip(packed, pieces, text.size());
  if (cut == 0) {
    if (out != text || !end.isEof()) std::abort();
  } else {
    if (!std::string_view(text).starts_with(out) || !end || end.isEof()) std::abort();
  }
}

// Arbitrary bytes: the same bytes and the same end whatever the split.
void checkGzipSplits(std::string_view data, const std::vector<std::size_t>& pieces) {
  constexpr std::size_t limit = 1 << 22;
  auto split = readGzip(data, pieces, limit);
  auto whole = readGzip(data, {}, limit);
  // Reading stops somewhere past the limit, where the reads happen to end.
  bool long1 = split.first.size() > limit, long2 = whole.first.size() > limit;
  if (long1 != long2) std::abort();
  if (long1) {
    if (split.first.compare(0, limit, whole.first, 0, limit) != 0) std::abort();
  } else if (split.first != whole.first || split.second.text() != whole.second.text()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  if (input.size() < 2) return 0;
  unsigned choice = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  std::vector<std::size_t> pieces = fuzz::takePieces(input);
  switch (choice % 3) {
    case 0:
      checkChunked(input, pieces);
      break;
    case 1:
      checkGzipOf(input, (choice / 3) * 97 % (input.size() + 1), (choice / 3) % 4 == 0 ? (choice / 12) % 8 + 1 : 0,
                  pieces);
      break;
    default:
      checkGzipSplits(input, pieces);
      break;
  }
  return 0;
}
