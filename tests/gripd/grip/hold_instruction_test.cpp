/*
 * Feeds hand-built header sets to parseHoldInstruction and compares the hold it returns, or its
 * error text, with what the fields ask for. The parser returns a pair, so the tests check the
 * error before they trust the hold. Separate tests cover dropGripFields, which strips the
 * instruction from a header, and decodeCString, which decodes backslash escapes.
 */
#include <gtest/gtest.h>

#include "gripd/grip/codec.hpp"
#include "gripd/grip/hold_instruction.hpp"

namespace {

using namespace std::chrono_literals;
using gripd::HoldMode;
using gripd::parseHoldInstruction;
using platform::HeaderSet;

// Adds rather than sets, so a name listed twice stays two fields, which the test with two
// Grip-Channel fields depends on.
HeaderSet fields(std::initializer_list<std::pair<const char*, const char*>> list) {
  HeaderSet header;
  for (auto [name, value] : list) header.add(name, value);
  return header;
}

TEST(HoldParse, NoGripHoldMeansRelayAsItIs) {
  auto [hold, err] = parseHoldInstruction(fields({{"Content-Type", "text/plain"}, {"Grip-Channel", "test"}}));
  ASSERT_FALSE(err);
  EXPECT_EQ(hold.mode, HoldMode::None);
}

TEST(HoldParse, ChannelsFromSeveralFieldsCommaListsAndParameters) {
  // Both fields feed one list in order: a, b, c, d. A parameter belongs to the channel before it,
  // so 7 goes to b; other=1 passes without an error.
  auto [hold, err] = parseHoldInstruction(fields(
      {{"Grip-Hold", "stream"}, {"Grip-Channel", "a, b; prev-id=7"}, {"Grip-Channel", "c;prev-id=x;other=1 ,d"}}));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(hold.mode, HoldMode::Stream);
  ASSERT_EQ(hold.channels.size(), 4u);
  EXPECT_EQ(hold.channels[0].name, "a");
  EXPECT_EQ(hold.channels[1].name, "b");
  EXPECT_EQ(hold.channels[1].prevId, "7");
  EXPECT_EQ(hold.channels[2].name, "c");
  EXPECT_EQ(hold.channels[2].prevId, "x");
  EXPECT_EQ(hold.channels[3].name, "d");
  EXPECT_FALSE(hold.keepAlive);
  EXPECT_EQ(hold.timeout, 55s);
}

TEST(HoldParse, KeepAliveFormatsAndTimeout) {
  struct Case {
    const char* field;
    std::string data;
    std::chrono::seconds timeout;
  };
  // The doubled backslashes put a backslash and an n into the field, which format=cstring turns
  // into line feeds; the base64 case yields the same three bytes. Blanks around the data are cut
  // even with format=raw.
  for (const auto& c : {Case{"ping", "ping", 55s}, Case{":\\n\\n; format=cstring; timeout=20", ":\n\n", 20s},
                        Case{"OgoK;format=base64;timeout=1", ":\n\n", 1s}, Case{" x ; format=raw", "x", 55s}}) {
    auto [hold, err] =
        parseHoldInstruction(fields({{"Grip-Hold", "stream"}, {"Grip-Channel", "t"}, {"Grip-Keep-Alive", c.field}}));
    ASSERT_FALSE(err) << c.field << ": " << err.text();
    ASSERT_TRUE(hold.keepAlive) << c.field;
    EXPECT_EQ(hold.keepAlive->data, c.data) << c.field;
    EXPECT_EQ(hold.keepAlive->timeout, c.timeout) << c.field;
  }
}

TEST(HoldParse, ResponseModeWithTimeout) {
  auto [hold, err] =
      parseHoldInstruction(fields({{"Grip-Hold", "response"}, {"Grip-Channel", "r"}, {"Grip-Timeout", "3"}}));
  ASSERT_FALSE(err);
  EXPECT_EQ(hold.mode, HoldMode::Response);
  EXPECT_EQ(hold.timeout, 3s);
}

TEST(HoldParse, FaultyInstructionsAreNamed) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> header;
    const char* error;
  };
  // A timeout of 0 is a number but below the minimum of 1, while -1 is not accepted as a number.
  const std::vector<Case> cases = {
      {{{"Grip-Hold", "forever"}, {"Grip-Channel", "t"}}, "Grip-Hold: unknown mode \"forever\""},
      {{{"Grip-Hold", "stream"}}, "Grip-Hold without Grip-Channel"},
      {{{"Grip-Hold", "stream"}, {"Grip-Channel", "a,,b"}}, "empty channel name"},
      {{{"Grip-Hold", "stream"}, {"Grip-Channel", ";prev-id=1"}}, "empty channel name"},
      {{{"Grip-Hold", "stream"}, {"Grip-Channel", "t"}, {"Grip-Keep-Alive", "x; format=hex"}},
       "unknown format \"hex\""},
      {{{"Grip-Hold", "stream"}, {"Grip-Channel", "t"}, {"Grip-Keep-Alive", "\\q; format=cstring"}}, "unknown escape"},
      {{{"Grip-Hold", "stream"}, {"Grip-Channel", "t"}, {"Grip-Keep-Alive", "x; timeout=soon"}},
       "invalid number of seconds"},
      {{{"Grip-Hold", "stream"}, {"Grip-Channel", "t"}, {"Grip-Keep-Alive", "x; timeout=0"}}, "at least 1 second"},
      {{{"Grip-Hold", "response"}, {"Grip-Channel", "t"}, {"Grip-Timeout", "-1"}}, "Grip-Timeout: invalid number"},
  };
  for (const auto& c : cases) {
    HeaderSet header;
    for (auto [name, value] : c.header) header.add(name, value);
    auto [hold, err] = parseHoldInstruction(header);
    ASSERT_TRUE(err) << c.error;
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
  }
}

TEST(HoldParse, DropGripFieldsKeepsTheOthers) {
  auto header = fields(
      {{"Content-Type", "text/event-stream"}, {"Grip-Hold", "stream"}, {"grip-channel", "test"}, {"Gripper", "kept"}});
  // Names match in either case, so grip-channel goes, while Gripper stays although it starts with
  // the same four letters.
  gripd::dropGripFields(header);
  EXPECT_EQ(platform::render(header), "map[Content-Type:[text/event-stream] Gripper:[kept]]");
}

TEST(Codec, CStringEscapes) {
  auto [decoded, err] = gripd::decodeCString(R"(a\n\r\t\\\"\'\x41\0z)");
  ASSERT_FALSE(err);
  // The length of 10 is given because the zero byte before z would otherwise end the expected
  // string.
  EXPECT_EQ(decoded, std::string("a\n\r\t\\\"'A\0z", 10));
  for (const char* bad : {"\\", "\\x4", "\\xg0", "\\u1234"}) EXPECT_TRUE(gripd::decodeCString(bad).second) << bad;
}

}  // namespace
