// The option parser on arbitrary argument vectors (NUL-separated in the
// input): it never crashes, and every outcome says what it should.

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  // The bound includes the end of the input, so empty input gives one empty argument and a
  // trailing NUL adds one: "a\0" becomes "a" and "".
  while (start <= input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  platform::OptionSet options("client");
  std::string& host = options.text("host", "localhost", "host that the server is running on");
  std::int64_t& port = options.integer("port", 7000, "port that the server is running on");
  options.integer("clients", 1, "number of clients",
                  [](std::int64_t n) { return n < 0 ? platform::Error("must be zero or more") : platform::Error(); });
  platform::OptionSet::Result result = options.parse(args);
  std::string usage = options.usage();
  switch (result.outcome) {
    case platform::OptionSet::Outcome::Parsed:
      if (!result.diagnostics.empty()) std::abort();
      break;
    case platform::OptionSet::Outcome::Help:
      if (result.diagnostics != usage) std::abort();
      break;
    case platform::OptionSet::Outcome::Failed:
      // The usage text must come last with something before it, so a failure that printed the
      // usage alone, giving no reason, is caught too.
      if (!result.diagnostics.ends_with(usage) || result.diagnostics.size() == usage.size()) std::abort();
      break;
  }
  (void)host;
  (void)port;

  // A plain decimal number parses to its own value.
  std::string digits(input.substr(0, 18));
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos && digits[0] != '0') {
    auto [value, error] = platform::parseInteger(digits);
    if (error || value != std::stoll(digits)) std::abort();
  }
  return 0;
}
