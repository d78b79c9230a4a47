/*
 * Fields are stored under a canonical name, and each operation that takes a name converts it
 * first, so lookups ignore the case of token names. Names with other characters are kept as they
 * are and match only exactly.
 */
#include "headers.hpp"

#include <algorithm>

namespace platform {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string canonicalName(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); }))
    return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The next letter is raised only after a hyphen, so "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

void HeaderSet::add(std::string_view name, std::string_view value) {
  fields_[canonicalName(name)].emplace_back(value);
}

void HeaderSet::set(std::string_view name, std::string_view value) {
  // Replaces all earlier values of the field, where add appends to them.
  fields_[canonicalName(name)] = {std::string(value)};
}

void HeaderSet::del(std::string_view name) {
  auto it = fields_.find(canonicalName(name));
  if (it != fields_.end()) fields_.erase(it);
}

const std::string& HeaderSet::get(std::string_view name) const {
  // Static, so the reference returned for an absent field remains valid after the call.
  static const std::string absent;
  auto* v = values(name);
  return v && !v->empty() ? v->front() : absent;
}

// The pointer leads into the map and dangles once the field is deleted.
const std::vector<std::string>* HeaderSet::values(std::string_view name) const {
  auto it = fields_.find(canonicalName(name));
  return it == fields_.end() ? nullptr : &it->second;
}

// Names and values are written without escaping, so a value containing a space looks like two. An
// empty set gives "map[]".
std::string render(const HeaderSet& header) {
  std::string out = "map[";
  bool firstField = true;
  for (const auto& [name, values] : header.fields()) {
    if (!firstField) out += ' ';
    firstField = false;
    out += name;
    out += ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ' ';
      out += values[i];
    }
    out += ']';
  }
  out += ']';
  return out;
}

}  // namespace platform
