#include "platform/core/text.hpp"

#include <algorithm>
#include <array>

namespace platform {

namespace {

constexpr std::array<bool, 256> tokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Ranges of different lengths compare unequal, so no separate size check is needed.
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool isDigits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isToken(std::string_view s) {
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  return !s.empty() && std::ranges::all_of(s, [](char c) { return tokenChars[static_cast<unsigned char>(c)]; });
}

// The result is a view into the caller's characters, which must outlive it. For " a b " first is 1
// and the last non-blank is 3, giving the 3 characters "a b".
std::string_view trimmed(std::string_view s) {
  auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace platform
