#include "platform/core/options.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/core/quote.hpp"
#include "platform/core/text.hpp"

namespace platform {

namespace {

Error parseError() { return Error("parse error"); }
Error rangeError() { return Error("value out of range"); }

// 99 exceeds the bases used here, so one `d >= base` test rejects foreign characters as well as
// digits too large, such as 'g' (16) in hex.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores may only stand between digits, or between a base prefix and
// the first digit.
bool underscoresPlaced(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets 0x_1 pass.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// The magnitude, without sign; a range error wins over later bad digits.
[[nodiscard]] std::pair<std::uint64_t, Error> parseMagnitude(std::string_view s) {
  if (s.empty()) return {0, parseError()};
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  for (char c : s) {
    if (c == '_') continue;
    unsigned d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return {0, parseError()};
    if (n > (UINT64_MAX - d) / base) return {0, rangeError()};
    n = n * base + d;
  }
  return {n, Error()};
}

// Continues after partial writes and interrupted calls; any other failure drops the rest.
void writeStderr(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::pair<std::int64_t, Error> parseInteger(std::string_view text) {
  if (text.empty()) return {0, parseError()};
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto [magnitude, error] = parseMagnitude(digits);
  if (error) return {0, error};
  // The digit loop skips underscores, so their placement is checked here, on the text with its
  // prefix.
  if (text.find('_') != std::string_view::npos && !underscoresPlaced(text)) return {0, parseError()};
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  if (!negative && magnitude >= limit) return {0, rangeError()};
  if (negative && magnitude > limit) return {0, rangeError()};
  // Negating while unsigned avoids signed overflow at the lowest value: 0 - 2^63 wraps to 2^63,
  // which converts to -2^63.
  return {negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude), Error()};
}

OptionSet::OptionSet(std::string program) : program_(std::move(program)) {}

std::string& OptionSet::text(const std::string& name, std::string defaultValue, std::string help) {
  auto option = std::make_unique<Option>();
  option->help = std::move(help);
  option->defaultText = quote(defaultValue);
  option->textValue = std::move(defaultValue);
  // Points into the heap entry, so moving the pointer into the map does not disturb it. Register
  // each name once: a second registration replaces the entry behind the first reference.
  std::string& value = option->textValue;
  options_[name] = std::move(option);
  return value;
}

std::int64_t& OptionSet::integer(const std::string& name, std::int64_t defaultValue, std::string help, Check check) {
  auto option = std::make_unique<Option>();
  option->integer = true;
  option->help = std::move(help);
  option->defaultText = std::to_string(defaultValue);
  option->integerValue = defaultValue;
  option->check = std::move(check);
  std::int64_t& value = option->integerValue;
  options_[name] = std::move(option);
  return value;
}

std::string OptionSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, option] : options_) {
    out += "  -" + name + (option->integer ? " int" : " string") + "\n";
    out += "    \t" + option->help + " (default " + option->defaultText + ")\n";
  }
  return out;
}

OptionSet::Result OptionSet::fail(const std::string& message) const {
  return Result{Outcome::Failed, message + "\n" + usage()};
}

// An integer is stored only after parsing and the check have passed, so a rejected one leaves the
// former value.
Error OptionSet::set(Option& option, const std::string& value) {
  if (!option.integer) {
    option.textValue = value;
    return Error();
  }
  auto [parsed, error] = parseInteger(value);
  if (!error && option.check) error = option.check(parsed);
  if (error) return error;
  option.integerValue = parsed;
  return Error();
}

OptionSet::Result OptionSet::parse(std::span<const std::string> args) {
  std::size_t i = 0;
  for (; i < args.size();) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" also ends the options and is left unconsumed.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string value;
    // Only the first '=' splits: -a=b=c gives "b=c". With -a= the value is empty but present, so
    // the next argument is not taken.
    if (auto equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      hasValue = true;
    }
    auto found = options_.find(name);
    if (found == options_.end()) {
      // A registered option named help or h takes precedence, as this is reached only when the
      // lookup fails.
      if (name == "help" || name == "h") return Result{Outcome::Help, usage()};
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      // Taken whatever it looks like, so "-n -5" gives -5 to n.
      value = args[i++];
    }
    if (Error error = set(*found->second, value)) {
      return fail("invalid value " + quote(value) + " for flag -" + name + ": " + error.text());
    }
  }
  Result result;
  result.consumed = i;
  return result;
}

void OptionSet::parseOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result result = parse(args);
  if (result.outcome == Outcome::Parsed) return;
  writeStderr(result.diagnostics);
  _exit(result.outcome == Outcome::Help ? 0 : 2);
}

}  // namespace platform
