#pragma once

// Command-line options in the single-hyphen style: "-name value",
// "-name=value" or with two hyphens, text and signed 64-bit integer values,
// a usage summary, and exit statuses 0 (help) and 2 (option error).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.hpp"

namespace platform {

// Parses a signed 64-bit integer with an optional sign and a 0x, 0o, 0b or
// leading-0 base prefix, underscores allowed between digits. Fails with
// "parse error" or "value out of range".
[[nodiscard]] std::pair<std::int64_t, Error> parseInteger(std::string_view text);

class OptionSet {
 public:
  // Fails, with the reason, when the value is not acceptable.
  using Check = std::function<Error(std::int64_t)>;

  enum class Outcome { Parsed, Help, Failed };
  struct Result {
    Outcome outcome = Outcome::Parsed;
    std::string diagnostics;   // for standard error: a message line and/or the usage summary
    std::size_t consumed = 0;  // arguments taken as options and values; the rest follow them
  };

  // `program` is the name the program was started by, for the usage summary.
  explicit OptionSet(std::string program);

  // The returned reference holds the value and stays valid while the set lives.
  std::string& text(const std::string& name, std::string defaultValue, std::string help);
  std::int64_t& integer(const std::string& name, std::int64_t defaultValue, std::string help, Check check = {});

  // Reads the arguments that follow the program name. Parsing stops at the
  // first argument that is not an option, after "--", or at the first fault.
  Result parse(std::span<const std::string> args);
  std::string usage() const;

  // Parses argv; a help request ends the process with status 0 and an option
  // error with status 2, each after writing its diagnostics to standard error.
  void parseOrExit(int argc, char** argv);

 private:
  struct Option {
    bool integer = false;
    std::string help;
    std::string defaultText;
    std::string textValue;
    std::int64_t integerValue = 0;
    Check check;
  };

  Result fail(const std::string& message) const;
  Error set(Option& option, const std::string& value);

  std::string program_;
  std::map<std::string, std::unique_ptr<Option>> options_;  // byte order of name
};

}  // namespace platform
