#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` between double quotes with a backslash before '"' and '\\', the
// common control characters as \n, \t and so on, other non-printable bytes
// as \xNN and C1 control characters as \u00NN. Valid UTF-8 that prints is
// kept as it is. Error messages use it to show user input unambiguously.
std::string quote(std::string_view text);

}  // namespace platform
