#pragma once

// A file of the report folder written whole, or the system's reason why
// not: a full disk must not pass for a report.

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace rig {

// "report.json: No space left on device" (the file's name, not its path).
platform::Error writeFile(const std::string& path, std::string_view text);

}  // namespace rig
