#pragma once

// Decoders for the encoded texts that reach the intermediary: base64 in
// publications and keep-alive data, C escapes in keep-alive data.

#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.hpp"

namespace gripd {

// Standard alphabet, padding required to a multiple of four; whitespace and
// any other byte are refused so that a typo never delivers garbage.
[[nodiscard]] std::pair<std::string, platform::Error> decodeBase64(std::string_view text);

// \n \r \t \\ \" \' \0 and \xHH; any other escape, or a backslash at the end,
// is an error.
[[nodiscard]] std::pair<std::string, platform::Error> decodeCString(std::string_view text);

}  // namespace gripd
