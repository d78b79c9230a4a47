#pragma once

// Figures read back from a run's summary JSON, where any may be missing:
// a missing one is NaN, and is written as "-".

#include <boost/json/value.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace rig::summary {

inline constexpr double none = std::numeric_limits<double>::quiet_NaN();

// The number `v` holds, or NaN when there is none or it is not a number.
inline double number(const boost::json::value* v) {
  if (!v) return none;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return none;
}

inline std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace rig::summary
