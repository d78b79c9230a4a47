#pragma once

// A header field around and beyond what the programs take: the sizes every
// user of the HTTP client and server is tried with, and the canned messages
// that carry such a field.

#include <array>
#include <cstddef>
#include <string>

namespace testsupport {

// The most a field name or value may hold (platform::kFieldSizeLimit),
// repeated here so that a change to it shows in the tests.
inline constexpr std::size_t kFieldLimit = 65533;

// Value sizes just over the field limit, well over it, and over the whole
// header's limit of 1 MiB.
inline constexpr std::array<std::size_t, 4> kLargeFieldSizes = {65534, 65535, 70000, 2 << 20};

// Whether a field of `size` bytes is refused for the whole header being too
// long, before the field itself is looked at.
inline bool overHeaderLimit(std::size_t size) { return size > (1u << 20); }

// "X-Large: vvv...\r\n" with a value of `size` bytes.
inline std::string largeField(std::size_t size, const std::string& name = "X-Large") {
  return name + ": " + std::string(size, 'v') + "\r\n";
}

// A whole 200 response with a body of "ok\n" and the large field among its fields.
inline std::string responseWithLargeField(std::size_t size, const std::string& name = "X-Large") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + largeField(size, name) + "Content-Length: 3\r\n\r\nok\n";
}

}  // namespace testsupport
