// The proxy's line reader against a plain model of its rules: the same lines
// for every way of splitting the same bytes.

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/split_body.hpp"
#include "platform/io/line_reader.hpp"

namespace {

constexpr std::size_t kBuffer = platform::LineReader::bufferSize;

// A line that does not fit the buffer comes in pieces of a buffer's worth,
// a piece never ending in a CR; a CR right before a LF goes with the LF.
void cutLine(std::string_view rest, bool terminated, std::vector<std::string>& lines) {
  while (rest.size() >= kBuffer) {
    std::size_t take = rest[kBuffer - 1] == '\r' ? kBuffer - 1 : kBuffer;
    lines.emplace_back(rest.substr(0, take));
    rest.remove_prefix(take);
  }
  if (terminated && rest.ends_with('\r')) rest.remove_suffix(1);
  if (terminated || !rest.empty()) lines.emplace_back(rest);
}

std::vector<std::string> modelLines(std::string_view data) {
  std::vector<std::string> lines;
  for (;;) {
    std::size_t lf = data.find('\n');
    if (lf == std::string_view::npos) break;
    cutLine(data.substr(0, lf), true, lines);
    data.remove_prefix(lf + 1);
  }
  cutLine(data, false, lines);
  return lines;
}

std::vector<std::string> readerLines(std::string_view data, std::vector<std::size_t> pieces) {
  return fuzz::readAll<platform::LineReader>(data, std::move(pieces),
                                             [](platform::LineReader& reader) { return reader.readLine(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::size_t> pieces = fuzz::takePieces(input);
  std::vector<std::string> expected = modelLines(input);
  if (readerLines(input, pieces) != expected) std::abort();
  if (readerLines(input, {}) != expected) std::abort();
  return 0;
}
