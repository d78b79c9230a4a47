// The event-stream reader against a plain model of the framing rule: the
// same blocks for every way of splitting the same bytes.

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/split_body.hpp"
#include "platform/io/event_stream.hpp"

namespace {

// The blocks of a whole body that ends cleanly, cut at the earliest of the
// five separators.
std::vector<std::string> modelBlocks(std::string_view data) {
  static constexpr std::string_view separators[] = {"\r\r", "\n\n", "\r\n\n", "\n\r\n", "\r\n\r\n"};
  std::vector<std::string> blocks;
  for (;;) {
    std::size_t best = std::string_view::npos;
    std::size_t length = 0;
    for (std::string_view s : separators) {
      std::size_t at = data.find(s);
      if (at < best) {
        best = at;
        length = s.size();
      }
    }
    if (best == std::string_view::npos) break;
    blocks.emplace_back(data.substr(0, best));
    data.remove_prefix(best + length);
  }
  if (!data.empty()) blocks.emplace_back(data);
  return blocks;
}

std::vector<std::string> readerBlocks(std::string_view data, std::vector<std::size_t> pieces) {
  using Read = std::pair<std::string_view, platform::Error>;
  return fuzz::readAll<platform::EventReader>(data, std::move(pieces),
                                              [](platform::EventReader& reader) -> boost::asio::awaitable<Read> {
                                                platform::EventRead next = co_await reader.next();
                                                co_return Read{next.block, next.error};
                                              });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::size_t> pieces = fuzz::takePieces(input);
  if (input.size() >= platform::EventReader::maxPending) return 0;
  std::vector<std::string> expected = modelBlocks(input);
  if (readerBlocks(input, pieces) != expected) std::abort();
  if (readerBlocks(input, {}) != expected) std::abort();
  return 0;
}
