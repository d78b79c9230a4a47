#include "platform/core/quote.hpp"

#include <cstdint>

namespace platform {

namespace {

const char hexDigits[] = "0123456789abcdef";

// Emits the highest nibble first, padded with zeros: 0x85 in 4 digits gives 0085.
void appendHex(std::string& out, std::string_view escape, std::uint32_t value, int digits) {
  out += escape;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xf];
}

// The length of the valid UTF-8 sequence at the start of `s` and its code
// point, or 0 when the bytes there are not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, std::uint32_t& rune) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || s.size() < length) return 0;
  // The shift leaves just the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3
  // and 4.
  rune = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i) & 0x3f);
  }
  // Indexed by length, this rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two
  // bytes must reach.
  static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < smallest[length] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return length;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            appendHex(out, "\\x", c, 2);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t rune = 0;
    std::size_t length = decodeUtf8(text.substr(i), rune);
    if (length == 0) {
      appendHex(out, "\\x", c, 2);
      ++i;
    } else if (rune < 0xa0) {
      appendHex(out, "\\u", rune, 4);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

}  // namespace platform
