/*
 * Stores header fields in an array sorted by canonical name and finds them by binary search.
 * Lookups and changes bring the name into canonical form with LookupName, then place() gives its
 * position, and entry() inserts a field there when it is missing. addUnsorted() may leave fields
 * out of order at the back, and sortAppended() restores the two rules the searches rest on:
 * ascending names, and one entry per name.
 */
#include "platform/http/headers.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/core/text.hpp"

namespace platform {

namespace {

// Whether a name needs no change to be canonical: a name that is not a
// token, or one whose letters already stand in canonical case.
bool isCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    // A letter in the wrong case matters only in a token: "foo bar" has one but is to stay as it
    // is, so it counts as canonical. The token check runs only once such a letter turns up.
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return !isToken(name);
    upper = c == '-';
  }
  return true;
}

// Writes the canonical form of a token name into `out`, which has room for it.
void canonicalize(std::string_view name, char* out) {
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    *out++ = c;
    upper = c == '-';
  }
}

// The canonical form of a name for a lookup, without a copy when the name
// already is canonical (as the names in code are) and on the stack when it
// is short: looking a field up is far more common than adding one.
class LookupName {
 public:
  // The view points into the caller's text or into this object's own buffers, so it must outlive
  // neither; a copied LookupName would still point into the first one.
  explicit LookupName(std::string_view name) {
    if (isCanonical(name)) {
      view_ = name;
    } else if (name.size() <= sizeof small_) {
      canonicalize(name, small_);
      view_ = std::string_view(small_, name.size());
    } else {
      large_ = canonicalName(name);
      view_ = large_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  char small_[64];
  std::string large_;
  std::string_view view_;
};

}  // namespace

std::string canonicalName(std::string_view name) {
  std::string out(name);
  if (isToken(name)) canonicalize(name, out.data());
  return out;
}

HeaderSet::Fields::const_iterator HeaderSet::place(std::string_view canonical) const {
  // Gives the first field whose name is not less than the one sought, possibly the end, so callers
  // must still compare names.
  return std::lower_bound(fields_.begin(), fields_.end(), canonical,
                          [](const Field& field, std::string_view name) { return field.name < name; });
}

HeaderSet::Fields::iterator HeaderSet::place(std::string_view canonical) {
  return fields_.begin() + (std::as_const(*this).place(canonical) - fields_.cbegin());
}

HeaderSet::Values& HeaderSet::entry(std::string_view name) {
  LookupName key(name);
  if (fields_.empty()) fields_.reserve(4);
  auto it = place(key.view());
  // The key may live in a stack buffer, so a new field takes its own copy. The insertion shifts
  // later fields, which ends the validity of references into them.
  if (it == fields_.end() || it->name != key.view()) it = fields_.insert(it, Field{std::string(key.view()), Values()});
  return it->values;
}

void HeaderSet::add(std::string_view name, std::string_view value) { entry(name).emplace_back(value); }

void HeaderSet::addUnsorted(std::string_view name, std::string_view value) {
  if (fields_.size() < kSortedAsAdded) {
    add(name, value);
    return;
  }
  // From here on even a repeat of a name already present becomes an entry of its own, until
  // sortAppended() merges it.
  fields_.push_back(Field{canonicalName(name), Values()});
  fields_.back().values.emplace_back(value);
}

void HeaderSet::sortAppended() {
  // The sort has to be stable, or values of one name could change their order.
  std::stable_sort(fields_.begin(), fields_.end(), [](const Field& a, const Field& b) { return a.name < b.name; });
  auto kept = fields_.begin();
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    // `kept` marks the end of the finished part. With A:1, A:2, B:3 the second A's value joins the
    // first, B moves to index 1, and the erase below drops index 2.
    if (kept != fields_.begin() && std::prev(kept)->name == it->name) {
      for (auto& value : it->values) std::prev(kept)->values.push_back(std::move(value));
      continue;
    }
    // Without this check a field would be moved onto itself, which could lose its contents.
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  fields_.erase(kept, fields_.end());
}

void HeaderSet::set(std::string_view name, std::string_view value) {
  Values& values = entry(name);
  // Drops further values of an existing field and gives a new one its first, so front() is valid
  // either way.
  values.resize(1);
  values.front() = value;
}

void HeaderSet::del(std::string_view name) {
  LookupName key(name);
  auto it = place(key.view());
  if (it != fields_.end() && it->name == key.view()) fields_.erase(it);
}

const std::string& HeaderSet::get(std::string_view name) const {
  // Static, so that the reference returned for an absent field stays valid after the call.
  static const std::string absent;
  auto* v = values(name);
  return v && !v->empty() ? v->front() : absent;
}

const HeaderSet::Values* HeaderSet::values(std::string_view name) const {
  LookupName key(name);
  auto it = place(key.view());
  return it != fields_.end() && it->name == key.view() ? &it->values : nullptr;
}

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

void HeaderSet::addAll(const HeaderSet& other) {
  for (const auto& [name, values] : other.fields())
    for (const auto& value : values) add(name, value);
}

bool hasToken(const HeaderSet::Values& values, std::string_view token) {
  for (std::string_view value : values) {
    if (anyListItem(value, [&](std::string_view item) { return equalsIgnoringCase(item, token); })) return true;
  }
  return false;
}

bool hasToken(const HeaderSet& header, std::string_view name, std::string_view token) {
  const auto* values = header.values(name);
  return values != nullptr && hasToken(*values, token);
}

}  // namespace platform
