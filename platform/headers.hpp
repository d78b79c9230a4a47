#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen upper case, the rest lower case. A name holding a blank or any byte
// that is not a token character is returned unchanged.
std::string canonicalName(std::string_view name);

// Header fields of a request or answer: canonical name -> values in the order
// they were added. Iteration runs in ascending byte order of name.
class HeaderSet {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  void add(std::string_view name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // The first value, or "" when the field is absent. A reference, so that a
  // view taken of it stays valid as long as the set.
  const std::string& get(std::string_view name) const;
  const std::vector<std::string>* values(std::string_view name) const;
  bool has(std::string_view name) const { return values(name) != nullptr; }

  const Map& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  Map fields_;
};

// "map[Name:[v1 v2] Other:[v]]"
std::string render(const HeaderSet& header);

}  // namespace platform
