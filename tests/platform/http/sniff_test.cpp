/*
 * Checks the content type guessed from the first bytes of a body: marks at the start decide first,
 * and otherwise a control byte separates binary data from plain text. Empty data counts as text.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/http/sniff.hpp"

using platform::http::sniffContentType;
using namespace std::string_literals;

// HTML tags match in either case and after leading blanks, but only when a space or > ends the
// name, so <htmlx stays plain text.
TEST(Sniff, Table) {
  struct Case {
    // A std::string, because some cases contain a zero byte. Those use the s suffix, as a plain
    // literal would be cut at the first zero.
    std::string data;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"data: hello", "text/plain; charset=utf-8"},
      {"a line\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<HtMl ", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"\n<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFFx", "text/plain; charset=utf-16be"},
      {"\xFF\xFEx", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"\x00\x00\x00\x18\x66typmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"wOFF....", "font/woff"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\x00\x61sm\x01"s, "application/wasm"},
      {"text\x01with control"s, "application/octet-stream"},
      {"\x00\x00\x00"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.type) << "data " << testing::PrintToString(c.data);
}

TEST(Sniff, LooksOnlyAtTheFirst512Bytes) {
  // The control byte is byte 513 in the first check and goes unseen; in the second it is byte 512,
  // the last one looked at.
  std::string text(512, 'a');
  EXPECT_EQ(sniffContentType(text + "\x01"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}
