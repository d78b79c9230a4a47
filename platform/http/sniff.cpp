/*
 * Guesses a media type from the leading bytes of a body; ResponseWriter::appendHeader calls it
 * when a body is pending and the handler set no Content-Type. The tests run in a fixed order over
 * one bounded view of the data, and the first match wins: HTML tags, XML, exact prefixes, masked
 * patterns, then two tests that read fields at fixed offsets. Only data that none of them claims
 * is scanned for binary bytes, which decides between a generic binary type and plain text. Nothing
 * is kept between calls.
 */
#include "platform/http/sniff.hpp"

#include <array>
#include <cstdint>

namespace platform::http {

namespace {

constexpr std::size_t kSniffLength = 512;

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as text may hold
// them. Bytes from 0x80 up do not count either, so UTF-8 text stays text; the unsigned parameter
// matters here, since a negative char would pass the first comparison.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// An HTML tag signature: case-insensitive, after leading white space, and
// followed by a blank or ">".
bool matchesHtml(std::string_view data, std::string_view tag) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // The extra byte is the one that must follow the tag, so data ending right after "<html" does
  // not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t k = 0; k < tag.size(); ++k)
    if (upper(data[k]) != tag[k]) return false;
  // Keeps a short tag from claiming a longer one: "<body>" fails "<B" because "o" follows, and
  // matches "<BODY" later.
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// Bytes that must equal `pattern` where `mask` has bits set.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask, bool skipWhitespace) {
  if (skipWhitespace) {
    std::size_t i = 0;
    while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  if (data.size() < pattern.size()) return false;
  // The mask must be at least as long as the pattern, and the pattern must be zero wherever the
  // mask is, or no data could match.
  for (std::size_t k = 0; k < pattern.size(); ++k)
    if ((data[k] & mask[k]) != pattern[k]) return false;
  return true;
}

bool startsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto boxSize = (std::uint32_t(static_cast<unsigned char>(data[0])) << 24) |
                 (std::uint32_t(static_cast<unsigned char>(data[1])) << 16) |
                 (std::uint32_t(static_cast<unsigned char>(data[2])) << 8) |
                 std::uint32_t(static_cast<unsigned char>(data[3]));
  // The size is big-endian: 00 00 00 18 gives 24, so the loop below looks at offsets 8, 16 and 20.
  // A box larger than the sniffed bytes is refused, which also keeps every offset inside the data;
  // a size of 0 runs no iteration.
  if (boxSize % 4 != 0 || data.size() < boxSize) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

using namespace std::string_view_literals;

// Upper case is required here, since matchesHtml raises only the data's letters.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

// The sv suffix keeps the zero bytes: built from a plain literal, a view would end at the first
// one.
constexpr std::array kExact = {
    Signature{"%PDF-"sv, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, "application/postscript"sv},
    Signature{"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    Signature{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Signature{"BM"sv, "image/bmp"sv},
    Signature{"GIF87a"sv, "image/gif"sv},
    Signature{"GIF89a"sv, "image/gif"sv},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Signature{"ID3"sv, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    Signature{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    Signature{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    Signature{"OTTO"sv, "font/otf"sv},
    Signature{"ttcf"sv, "font/collection"sv},
    Signature{"wOFF"sv, "font/woff"sv},
    Signature{"wOF2"sv, "font/woff2"sv},
    Signature{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, "application/zip"sv},
    Signature{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Signature{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

struct MaskedSignature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

// The zeroed mask bytes skip the four that vary between files. "A" is written \x41 after \x00
// because a hex escape would swallow it as another digit.
constexpr std::array kMasked = {
    MaskedSignature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                    "image/webp"sv},
    MaskedSignature{"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                    "audio/aiff"sv},
    MaskedSignature{"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
                    "video/avi"sv},
    MaskedSignature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
};

bool isEmbeddedOpenType(std::string_view data) { return data.size() >= 36 && data[34] == 'L' && data[35] == 'P'; }

}  // namespace

std::string sniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  for (std::string_view tag : kHtmlTags)
    if (matchesHtml(data, tag)) return "text/html; charset=utf-8";
  if (matchesMasked(data, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
  for (const Signature& s : kExact)
    if (startsWith(data, s.prefix)) return std::string(s.type);
  for (const MaskedSignature& s : kMasked)
    if (matchesMasked(data, s.pattern, s.mask, false)) return std::string(s.type);
  if (isEmbeddedOpenType(data)) return "application/vnd.ms-fontobject";
  if (isMp4(data)) return "video/mp4";
  // Must come last: many signatures above contain such bytes themselves, as PNG does with 0x1A.
  // Empty data passes through to plain text.
  for (char c : data)
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http
