#pragma once

// Header blocks whose fields come in the orders that cost a parser the most
// when it keeps its fields sorted as they arrive, and the rendering of the
// header set ("map[Name:[v1 v2] ...]") each must give.

#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct FieldOrder {
  std::string name;
  std::string lines;  // field lines, each ending in CRLF
};

inline std::vector<FieldOrder> fieldOrders() {
  std::vector<FieldOrder> orders;
  orders.push_back({"mixed case, a name again later", "b: 1\r\nA: 2\r\nx-y: 3\r\nB: 4\r\nX-y: 5\r\n"});
  std::string interleaved;
  for (int i = 39; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%02d", i);
    interleaved += std::string(name) + ": first\r\n";
    if (i % 2 == 0) interleaved += std::string(name) + ": second\r\n";
  }
  orders.push_back({"40 names descending, some twice", interleaved});
  // About 880 KB, inside the header's limit of 1 MiB; a sorted insert of each
  // field as it came took 19 s of CPU over it.
  std::string descending;
  for (int i = 79999; i >= 0; --i) {
    char line[24];
    std::snprintf(line, sizeof line, "x%05d: v\r\n", i);
    descending += line;
  }
  orders.push_back({"80000 names descending", descending});
  return orders;
}

// The rendering of the fields in `lines`: canonical names in byte order, the
// values of one name in the order they came.
inline std::string renderedFields(const std::string& lines) {
  std::map<std::string, std::vector<std::string>> fields;
  for (std::size_t at = 0; at < lines.size();) {
    std::size_t end = lines.find("\r\n", at);
    std::string line = lines.substr(at, end - at);
    at = end + 2;
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    bool upper = true;
    for (char& c : name) {
      c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      upper = c == '-';
    }
    fields[name].push_back(line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  std::string out = "map[";
  for (const auto& [name, values] : fields) {
    if (out.size() > 4) out += ' ';
    out += name + ":[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    out += ']';
  }
  return out + "]";
}

}  // namespace testsupport
