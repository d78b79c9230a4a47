/*
 * Turns encoded text back into bytes, scanning once from left to right. Both decoders return a
 * pair: the decoded bytes with an empty error, or an empty string with an error, so whatever was
 * built before a fault is dropped. They share no state, and empty text decodes to an empty string.
 */
#include "gripd/grip/codec.hpp"

#include <cstdint>

#include "platform/core/text.hpp"

namespace gripd {

namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::pair<std::string, platform::Error> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return {{}, platform::Error("base64 length is not a multiple of 4")};
  // At most two '=' at the end count as padding; a third, or one further in, stays in the data and
  // is refused by base64Value.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // `bits` collects six bits per character and `held` counts those not yet written. For "TWFu",
  // 'T' is 19 and 'W' is 22: 19 * 64 + 22 = 1238 with 12 held, so 1238 >> 4 = 77 gives 'M' and 4
  // bits wait for the next character.
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    int v = base64Value(text[i]);
    if (v < 0) return {{}, platform::Error("invalid base64 byte at offset " + std::to_string(i))};
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return {std::move(out), {}};
}

std::pair<std::string, platform::Error> decodeCString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return {{}, platform::Error("backslash at the end of the text")};
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case '\\':
      case '"':
      case '\'':
        out += text[i];
        break;
      case 'x': {
        // A digit past the end becomes -1, so a truncated escape fails like a bad digit. "\x41"
        // gives 4 * 16 + 1 = 65, 'A'; i then moves to the last digit and the loop steps past it.
        int hi = i + 1 < text.size() ? platform::hexValue(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? platform::hexValue(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return {{}, platform::Error("\\x needs two hexadecimal digits")};
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return {{}, platform::Error(std::string("unknown escape \\") + text[i])};
    }
  }
  return {std::move(out), {}};
}

}  // namespace gripd
