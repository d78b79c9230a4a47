/*
 * Checks how command-line arguments become option values, and what text comes back when they
 * don't. Most tests go through one helper that declares the same four options, parses a list of
 * arguments and hands back the outcome beside the values. The summary test declares the options
 * itself, and its expected text is also what the help and error tests compare against, so a
 * changed name, default or description has to change in all of these places.
 */
#include "platform/core/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::OptionSet;

// Compared byte for byte, tabs included. Entries stand in name order, and a text default is quoted
// where an integer default is bare.
const std::string usage =
    "Usage of client:\n"
    "  -clients int\n    \tnumber of clients to connect to the server (default 1)\n"
    "  -endpoint string\n    \tpath to hit on the server (default \"stream\")\n"
    "  -host string\n    \thost that the server is running on (default \"localhost\")\n"
    "  -port int\n    \tport that the server is running on (default 7000)\n";

struct Parsed {
  OptionSet::Result result;
  std::string endpoint, host;
  std::int64_t port, clients;
};

// The arguments come without a program name: the first element is already parsed as an option.
Parsed parse(const std::vector<std::string>& args) {
  OptionSet options("client");
  // Bound as references because parse stores its results through them. A plain copy taken here
  // would keep the default whatever the arguments say.
  std::string& endpoint = options.text("endpoint", "stream", "path to hit on the server");
  std::string& host = options.text("host", "localhost", "host that the server is running on");
  std::int64_t& port = options.integer("port", 7000, "port that the server is running on");
  // The check sees the converted number, and a default-constructed Error accepts it. For "-0x3" it
  // is given -3 and refuses, and its text ends the message while the value is quoted as typed.
  std::int64_t& clients = options.integer(
      "clients", 1, "number of clients to connect to the server",
      [](std::int64_t n) { return n < 0 ? platform::Error("must be zero or more") : platform::Error(); });
  Parsed out;
  out.result = options.parse(args);
  out.endpoint = endpoint;
  out.host = host;
  out.port = port;
  out.clients = clients;
  return out;
}

// The options are declared in the order port, host, endpoint, clients, so the expected order can't
// come from the declarations.
TEST(Options, UsageSummaryListsOptionsInNameOrder) {
  OptionSet options("client");
  options.integer("port", 7000, "port that the server is running on");
  options.text("host", "localhost", "host that the server is running on");
  options.text("endpoint", "stream", "path to hit on the server");
  options.integer("clients", 1, "number of clients to connect to the server");
  EXPECT_EQ(options.usage(), usage);
}

TEST(Options, ValuesThatParse) {
  struct Case {
    std::vector<std::string> args;
    std::string endpoint, host;
    std::int64_t port, clients;
  };
  // A prefix picks the base: "010" is octal 8, and 0x1B58, 0o15530 and 0b_1101101011000 are all
  // 7000. An option that needs a value takes the next argument even if it starts with a dash, and
  // only the first "=" splits name from value. Parsing ends at the first argument that is no
  // option, so "extra" leaves clients at 1; a repeated option keeps its last value.
  std::vector<Case> cases = {
      {{}, "stream", "localhost", 7000, 1},
      {{"-port", "010"}, "stream", "localhost", 8, 1},
      {{"-port", "0x1B58"}, "stream", "localhost", 7000, 1},
      {{"-port=0X1b58"}, "stream", "localhost", 7000, 1},
      {{"-port", "7_000"}, "stream", "localhost", 7000, 1},
      {{"-port", "+7000"}, "stream", "localhost", 7000, 1},
      {{"-port", "0o15530"}, "stream", "localhost", 7000, 1},
      {{"-port", "0b_1101101011000"}, "stream", "localhost", 7000, 1},
      {{"-port", "-1"}, "stream", "localhost", -1, 1},
      {{"-port", "-9223372036854775808"}, "stream", "localhost", INT64_MIN, 1},
      {{"-port", "9223372036854775807"}, "stream", "localhost", INT64_MAX, 1},
      {{"-host", "-port"}, "stream", "-port", 7000, 1},
      {{"--host=a=b", "--port", "80"}, "stream", "a=b", 80, 1},
      {{"-clients", "3", "-clients", "2"}, "stream", "localhost", 7000, 2},
      {{"extra", "-clients", "5"}, "stream", "localhost", 7000, 1},
      {{"--", "-clients", "5"}, "stream", "localhost", 7000, 1},
      {{"-", "-clients", "5"}, "stream", "localhost", 7000, 1},
      {{"", "-clients", "5"}, "stream", "localhost", 7000, 1},
      {{"-clients", "0", "rest", "-bogus"}, "stream", "localhost", 7000, 0},
      {{"-endpoint", "/stream"}, "/stream", "localhost", 7000, 1},
      {{"-endpoint="}, "", "localhost", 7000, 1},
      {{"-host", "::1"}, "stream", "::1", 7000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed got = parse(c.args);
    EXPECT_EQ(got.result.outcome, OptionSet::Outcome::Parsed);
    EXPECT_EQ(got.result.diagnostics, "");
    EXPECT_EQ(got.endpoint, c.endpoint);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.clients, c.clients);
  }
}

TEST(Options, HelpRequestsPrintOnlyTheUsage) {
  // The list type is spelled out because nested braces alone give the loop no type to deduce. Help
  // wins after a valid option too, and a value given to it changes nothing.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-port", "80", "-h"}, {"-help=yes"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Parsed got = parse(args);
    EXPECT_EQ(got.result.outcome, OptionSet::Outcome::Help);
    EXPECT_EQ(got.result.diagnostics, usage);
  }
}

TEST(Options, ErrorsGiveOneMessageThenTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "08" fails because its leading zero selects octal. Twenty nines followed by "x" are out of
  // range, not a parse error: the overflow is reported ahead of the bad character. Quotes and line
  // feeds in a value are escaped, which keeps the message on one line, and "--host" is reported
  // with a single dash.
  std::vector<Case> cases = {
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=5"}, "bad flag syntax: -=5"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-Port", "80"}, "flag provided but not defined: -Port"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-clients", "2", "--host"}, "flag needs an argument: -host"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "7__000"}, "invalid value \"7__000\" for flag -port: parse error"},
      {{"-port", "_7000"}, "invalid value \"_7000\" for flag -port: parse error"},
      {{"-port", "7000_"}, "invalid value \"7000_\" for flag -port: parse error"},
      {{"-port", "+-1"}, "invalid value \"+-1\" for flag -port: parse error"},
      {{"-port", " 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"-port", "1e3"}, "invalid value \"1e3\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port", "-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-port", "0x1_0000_0000_0000_0000"},
       "invalid value \"0x1_0000_0000_0000_0000\" for flag -port: value out of range"},
      {{"-port", "99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -port: value out of range"},
      {{"-port", "a\"b\n"}, "invalid value \"a\\\"b\\n\" for flag -port: parse error"},
      {{"-clients", "-3"}, "invalid value \"-3\" for flag -clients: must be zero or more"},
      {{"-clients=-0x3"}, "invalid value \"-0x3\" for flag -clients: must be zero or more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed got = parse(c.args);
    EXPECT_EQ(got.result.outcome, OptionSet::Outcome::Failed);
    // Comparing the whole text also shows that no second message follows the first.
    EXPECT_EQ(got.result.diagnostics, c.message + "\n" + usage);
  }
}

// Values stored before the failing argument stay: clients is already 4 when "x" is refused, while
// host, which comes after it, keeps its default. A failed parse therefore doesn't mean untouched
// values.
TEST(Options, ErrorStopsBeforeLaterArguments) {
  Parsed got = parse({"-clients", "4", "-port", "x", "-host", "h"});
  EXPECT_EQ(got.result.outcome, OptionSet::Outcome::Failed);
  EXPECT_EQ(got.clients, 4);
  EXPECT_EQ(got.host, "localhost");
}

}  // namespace
