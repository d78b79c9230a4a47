#pragma once

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The longest field name or value that the HTTP client and server take: the
// most the HTTP library's own field container holds, so that whatever one
// end takes, code built on that library can pass on. A longer one is an
// error of its own exchange.
inline constexpr std::size_t kFieldSizeLimit = 65533;

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen upper case, the rest lower case. A name holding a blank or any byte
// that is not a token character is returned unchanged.
std::string canonicalName(std::string_view name);

// Header fields of a message: canonical name -> values in the order
// they were added. Iteration runs in ascending byte order of name. The fields
// stand in one sorted array: a set holds a handful of them, so a search
// through contiguous names beats a tree and its allocation per field
// (a one-off callgrind program; figures in bench/RESULTS.md). A parser adds
// a whole header's fields with addUnsorted() and sorts them once at its end
// (sortAdded()): inserted one by one in place, a header of many fields would
// cost the square of their number.
class HeaderSet {
 public:
  // Nearly every field has one value: it is kept inside the entry.
  using Values = boost::container::small_vector<std::string, 1>;
  struct Field {
    std::string name;
    Values values;
    bool operator==(const Field&) const = default;
  };
  using Fields = std::vector<Field>;

  void add(std::string_view name, std::string_view value);
  // Adds a field, perhaps out of order: until sortAdded() runs, lookups and
  // changes may not see it.
  void addUnsorted(std::string_view name, std::string_view value);
  // Puts the fields added unsorted in their places, the values of one name
  // in the order they were added.
  void sortAdded() {
    if (fields_.size() > kSortedAsAdded) sortAppended();
  }
  void set(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // The first value, or "" when the field is absent. A reference, so that a
  // view taken of it stays valid until the set changes.
  const std::string& get(std::string_view name) const;
  const Values* values(std::string_view name) const;
  bool has(std::string_view name) const { return values(name) != nullptr; }

  const Fields& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  bool operator==(const HeaderSet&) const = default;

  // Adds every value of `other`, after the values already there.
  void addAll(const HeaderSet& other);

 private:
  // A short header is kept sorted as it comes, as add() keeps it: sorting
  // it at its end moves every field out of order once more, which costs the
  // intermediary 2% of its instructions per relayed request
  // (TARGET=gripd bench/instructions.sh). Only the fields after these are
  // appended, to be sorted at the end.
  static constexpr std::size_t kSortedAsAdded = 16;
  void sortAppended();
  // Where the field `canonical` stands or would stand.
  Fields::iterator place(std::string_view canonical);
  Fields::const_iterator place(std::string_view canonical) const;
  // The values under `name`, made empty when the field is new.
  Values& entry(std::string_view name);

  Fields fields_;
};

// Whether any comma-separated item of the values of `name` is `token`, in
// any case.
bool hasToken(const HeaderSet& header, std::string_view name, std::string_view token);
bool hasToken(const HeaderSet::Values& values, std::string_view token);

// "map[Name:[v1 v2] Other:[v]]"
std::string render(const HeaderSet& header);

}  // namespace platform
