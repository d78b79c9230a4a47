/*
 * Reads the event number from a block, checks a block against the expected text piece by piece,
 * and quotes one for an error message.
 */
#include "rig/engine/detail/block.hpp"

#include <charconv>

namespace rig::engine::detail {

std::int64_t blockSeq(std::string_view block) {
  if (!block.starts_with("id: ")) return 0;
  std::int64_t seq = 0;
  auto [end, ec] = std::from_chars(block.data() + 4, block.data() + block.size(), seq);
  // Digits must run up to a line feed or the block's end: "id: 12" gives 12, "id: 12x" gives 0, as
  // does a number that overflows.
  if (ec != std::errc() || (end != block.data() + block.size() && *end != '\n')) return 0;
  return seq;
}

bool isEventBlock(std::string_view block, std::int64_t seq, std::int64_t size) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
  std::string_view number(digits, static_cast<std::size_t>(end - digits));
  // Each successful take() shortens block, so the order of the calls below is the layout being
  // checked.
  auto take = [&block](std::string_view part) {
    if (!block.starts_with(part)) return false;
    block.remove_prefix(part.size());
    return true;
  };
  if (!take("id: ") || !take(number) || !take("\ndata: ") || !take(number)) return false;
  // A payload too small for the number and its blank is the number alone.
  if (static_cast<std::int64_t>(number.size()) >= size) return block.empty();
  // With seq 12 and size 10, the number takes 2 characters and the blank 1, so exactly 7 of 'x'
  // must remain.
  if (!take(" ") || static_cast<std::int64_t>(block.size()) != size - static_cast<std::int64_t>(number.size()) - 1)
    return false;
  return block.find_first_not_of('x') == std::string_view::npos;
}

std::string blockExample(std::uint64_t stream, std::string_view block) {
  std::string example = "stream " + std::to_string(stream) + " got event: ";
  for (char c : block.substr(0, 120)) {
    if (c == '\n') {
      example += "\\n";
    } else if (c == '\r') {
      example += "\\r";
    } else {
      example += c;
    }
  }
  if (block.size() > 120) example += "...";
  return example;
}

}  // namespace rig::engine::detail
