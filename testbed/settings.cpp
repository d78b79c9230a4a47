#include "settings.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace testbed {

namespace {

[[noreturn]] void usage(const char* program, int status) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -origin string\n    \torigin that requests are forwarded to (default \"http://localhost:8080\")\n"
               "  -port int\n    \tport for clients, forwarding their own path (default 7000)\n"
               "  -publishport int\n    \tport of the publish endpoint /publish/ (default 7100)\n"
               "  -queue int\n    \tbytes a held connection may fall behind before it is closed (default 1048576)\n"
               "  -streamport int\n    \tport for clients, forwarding to the origin's /stream (default 7999)\n",
               program);
  std::exit(status);
}

[[noreturn]] void fail(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  usage(program, 2);
}

std::int64_t number(const char* program, std::string_view name, std::string_view text, std::int64_t low,
                    std::int64_t high) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    fail(program, "invalid value \"" + std::string(text) + "\" for flag -" + std::string(name) + ": must be from " +
                      std::to_string(low) + " to " + std::to_string(high));
  return value;
}

}  // namespace

Options readOptions(int argc, char** argv) {
  Options options;
  const char* program = argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--")) arg.remove_prefix(2);
    else if (arg.starts_with('-')) arg.remove_prefix(1);
    else fail(program, "unexpected argument: " + std::string(argv[i]));
    if (arg == "h" || arg == "help") usage(program, 0);

    std::string_view name = arg.substr(0, arg.find('='));
    std::string value;
    if (name.size() < arg.size()) value = std::string(arg.substr(name.size() + 1));
    else if (i + 1 < argc) value = argv[++i];
    else fail(program, "flag needs an argument: -" + std::string(name));

    if (name == "origin") options.settings.origin = value;
    else if (name == "port") options.port = number(program, name, value, 0, 65535);
    else if (name == "streamport") options.streamPort = number(program, name, value, 0, 65535);
    else if (name == "publishport") options.publishPort = number(program, name, value, 0, 65535);
    else if (name == "queue") options.settings.queueLimit = number(program, name, value, 1024, std::int64_t(1) << 32);
    else fail(program, "flag provided but not defined: -" + std::string(name));
  }
  return options;
}

}  // namespace testbed
