#pragma once

// The Prometheus text exposition format, written one metric family at a
// time: its HELP and TYPE lines, then its samples.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace platform {

class MetricsText {
 public:
  // `type`: counter, gauge or histogram.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    text_ += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
  }
  // `labels` already formatted, as in name="value",other="x"; may be empty.
  void sample(std::string_view name, std::string_view labels, double value) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + std::string(labels) + "}";
    text_ += " " + number(value) + "\n";
  }
  void sample(std::string_view name, double value) { sample(name, "", value); }
  const std::string& text() const { return text_; }

  // A label value with \, " and line feeds escaped.
  static std::string label(std::string_view key, std::string_view value) {
    std::string out = std::string(key) + "=\"";
    for (char c : value) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out + "\"";
  }
  static std::string number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
  }

 private:
  std::string text_;
};

}  // namespace platform
