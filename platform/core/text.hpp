#pragma once

// Small text helpers of the HTTP syntax, shared by the server, the client
// and the programs: ASCII case, tokens, hex digits, blanks and lists.

#include <string>
#include <string_view>

namespace platform {

char lower(char c);
std::string lowered(std::string_view s);
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Whether `s` holds only ASCII digits (true when empty).
bool isDigits(std::string_view s);

// The value of one hex digit; -1 when `c` is none.
int hexValue(char c);

// Whether `s` is a non-empty token: the characters a method or a header
// field name is made of.
bool isToken(std::string_view s);

// `s` without the spaces and tabs around it.
std::string_view trimmed(std::string_view s);

// Calls `each` with every item of a comma-separated list, trimmed, empty
// items included; stops early when it returns true, and returns whether it did.
template <typename Each>
bool anyListItem(std::string_view list, Each each) {
  for (;;) {
    auto comma = list.find(',');
    if (each(trimmed(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace platform
