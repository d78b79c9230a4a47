/*
 * Runs JSON publish bodies through parsePublish and checks the items it yields or the error it
 * names. Accepted bodies show where a format may stand, which defaults apply and how long a field
 * may be. Refused ones sit in a table that drives a single parameterized test, one body and one
 * piece of expected error text per entry. A body is taken whole or not at all: one bad item leaves
 * no items.
 */
#include <gtest/gtest.h>

#include "gripd/grip/publish.hpp"
#include "tests/support/large_field.hpp"

namespace {

using gripd::parsePublish;

TEST(PublishParse, FormatsUnderFormatsOrOnTheItem) {
  // The raw string hands its backslashes to the JSON parser, so \n here is a JSON escape that
  // becomes a line feed in the content. The items mix both placements, under "formats" and
  // directly on the item.
  auto [items, err] = parsePublish(R"({"items":[
    {"channel":"test","id":"2","prev-id":"1","formats":{"http-stream":{"content":"data: hello\n\n"}}},
    {"channel":"other","http-stream":{"content-bin":"AAEC/w=="}},
    {"channel":"test","http-stream":{"action":"close"}},
    {"channel":"r","http-response":{"code":404,"reason":"Gone Away","headers":{"X-A":"1"},"body":"nope"}},
    {"channel":"r","formats":{"http-response":{"body-bin":"aGk="},"ws-message":{"content":"ignored"}}}
  ]})");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(items.size(), 5u);

  EXPECT_EQ(items[0].channel, "test");
  EXPECT_EQ(items[0].id, "2");
  EXPECT_EQ(items[0].prevId, "1");
  ASSERT_TRUE(items[0].stream);
  EXPECT_EQ(items[0].stream->content, "data: hello\n\n");
  EXPECT_FALSE(items[0].response);

  ASSERT_TRUE(items[1].stream);
  // The first byte is zero, so without the explicit length of 4 the expected string would be empty
  // and the comparison meaningless.
  EXPECT_EQ(items[1].stream->content, std::string("\x00\x01\x02\xff", 4));

  ASSERT_TRUE(items[2].stream);
  EXPECT_TRUE(items[2].stream->close);

  ASSERT_TRUE(items[3].response);
  EXPECT_EQ(items[3].response->code, 404);
  EXPECT_EQ(items[3].response->reason, "Gone Away");
  // The field was published as X-A; the lookup ignores case.
  EXPECT_EQ(items[3].response->headers.get("x-a"), "1");
  EXPECT_EQ(items[3].response->body, "nope");

  ASSERT_TRUE(items[4].response);
  // The item gives no code, so 200 is the default. Its "ws-message" beside the response is passed
  // over without an error.
  EXPECT_EQ(items[4].response->code, 200);
  EXPECT_EQ(items[4].response->body, "hi");
}

// Publishers commonly send an empty content beside the close.
TEST(PublishParse, CloseWithAnEmptyContentIsAClose) {
  auto [items, err] = parsePublish(R"({"items":[
    {"channel":"c","http-stream":{"action":"close","content":""}},
    {"channel":"c","formats":{"http-stream":{"action":"close","content-bin":""}}}
  ]})");
  ASSERT_FALSE(err) << err.text();
  for (const auto& item : items) {
    ASSERT_TRUE(item.stream);
    EXPECT_TRUE(item.stream->close);
    EXPECT_EQ(item.stream->content, "");
  }
}

TEST(PublishParse, EmptyContentIsStillAContent) {
  // An empty string counts as given. Leaving the key out is different: the table below expects an
  // "http-stream" of {} to be refused.
  auto [items, err] = parsePublish(R"({"items":[{"channel":"c","http-stream":{"content":""}}]})");
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(items[0].stream->close);
  EXPECT_EQ(items[0].stream->content, "");
}

// What is published goes out to callers whose clients may hold fields to
// the limit the intermediary's own client keeps.
TEST(PublishParse, FieldsAndReasonsAreHeldToTheFieldLimit) {
  // The arguments are pasted into the JSON without escaping, so they must hold no quotes,
  // backslashes or control characters. Runs of a single letter meet that at any length.
  auto response = [](const std::string& reason, const std::string& name, const std::string& value) {
    return R"({"items":[{"channel":"c","http-response":{"reason":")" + reason + R"(","headers":{")" + name + R"(":")" +
           value + R"("}}}]})";
  };
  const std::string atLimit(testsupport::kFieldLimit, 'v');
  // Reason, name and value all stand exactly at the limit in one body, which shows that the limit
  // is inclusive and counts each part by itself.
  auto [items, err] = parsePublish(response(atLimit, std::string(testsupport::kFieldLimit, 'N'), atLimit));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(items[0].response->reason.size(), testsupport::kFieldLimit);
  for (std::size_t size : testsupport::kLargeFieldSizes) {
    SCOPED_TRACE(size);
    const std::string over(size, 'v');
    // The limit is written out here instead of being built from kFieldLimit, so a changed limit in
    // the message fails the test even if the constant changes with it.
    const std::string because = std::to_string(size) + " bytes, longer than the limit of 65533";
    // In each of these three bodies just one part is too long, so the message can only come from
    // that part.
    EXPECT_EQ(parsePublish(response(over, "X", "v")).second.text(),
              "item 0: \"http-response\": \"reason\" is " + because);
    // An overlong name is reported by its size and not quoted, whereas an overlong value is
    // reported with the name of its field.
    EXPECT_EQ(parsePublish(response("OK", std::string(size, 'N'), "v")).second.text(),
              "item 0: \"http-response\": \"headers\": a field name is " + because);
    EXPECT_EQ(parsePublish(response("OK", "X-Large", over)).second.text(),
              "item 0: \"http-response\": \"headers\": the value of \"X-Large\" is " + because);
  }
}

struct BadBody {
  const char* body;
  const char* error;  // the error text must contain this
};

// Needs no state of its own; it exists so that TEST_P can run once per table entry, with
// GetParam() returning that entry.
class PublishParseRejects : public testing::TestWithParam<BadBody> {};

TEST_P(PublishParseRejects, WithAMessageNamingTheFault) {
  auto [items, err] = parsePublish(GetParam().body);
  ASSERT_TRUE(err) << GetParam().body;
  EXPECT_NE(err.text().find(GetParam().error), std::string::npos) << err.text();
  // Holds for the last table entry too, whose first item is good: items parsed before the fault
  // must not be handed back beside the error.
  EXPECT_TRUE(items.empty());
}

// Test names end in the position of the entry, counted from 0, so an entry put in the middle
// renumbers those after it. Expected texts are fragments and should be long enough to tell one
// fault from another. "YQ=" fails on its length of three, while "Y*==" has a valid length and
// fails at offset 1. Codes 199 and 600 sit just outside the accepted range. The \r\n in the reason
// and header cases are JSON escapes, so the check has to look at the decoded text to find them.
INSTANTIATE_TEST_SUITE_P(
    Table, PublishParseRejects,
    testing::Values(
        BadBody{"", "invalid JSON"}, BadBody{"{\"items\":[", "invalid JSON"}, BadBody{"[1]", "must be a JSON object"},
        BadBody{"{}", "\"items\" must be an array"}, BadBody{R"({"items":{}})", "\"items\" must be an array"},
        BadBody{R"({"items":[]})", "\"items\" is empty"}, BadBody{R"({"items":[7]})", "item 0: must be an object"},
        BadBody{R"({"items":[{"http-stream":{"content":"x"}}]})", "item 0: \"channel\" must be a non-empty string"},
        BadBody{R"({"items":[{"channel":"","http-stream":{"content":"x"}}]})",
                "\"channel\" must be a non-empty string"},
        BadBody{R"({"items":[{"channel":3,"http-stream":{"content":"x"}}]})", "\"channel\" must be a non-empty string"},
        BadBody{R"({"items":[{"channel":"c","id":5,"http-stream":{"content":"x"}}]})", "\"id\" must be a string"},
        BadBody{R"({"items":[{"channel":"c","prev-id":[],"http-stream":{"content":"x"}}]})",
                "\"prev-id\" must be a string"},
        BadBody{R"({"items":[{"channel":"c"}]})", "has no \"http-stream\" or \"http-response\""},
        BadBody{R"({"items":[{"channel":"c","formats":{}}]})", "has no \"http-stream\" or \"http-response\""},
        BadBody{R"({"items":[{"channel":"c","formats":"x"}]})", "\"formats\" must be an object"},
        BadBody{
            R"({"items":[{"channel":"c","formats":{"http-stream":{"content":"a"}},"http-stream":{"content":"b"}}]})",
            "both under \"formats\" and on the item"},
        BadBody{R"({"items":[{"channel":"c","http-stream":"x"}]})", "\"http-stream\" must be an object"},
        BadBody{R"({"items":[{"channel":"c","http-stream":{}}]})", "needs \"content\", \"content-bin\" or \"action\""},
        BadBody{R"({"items":[{"channel":"c","http-stream":{"content":1}}]})", "\"content\" must be a string"},
        BadBody{R"({"items":[{"channel":"c","http-stream":{"content":"a","content-bin":"YQ=="}}]})", "are both given"},
        BadBody{R"({"items":[{"channel":"c","http-stream":{"content-bin":"YQ="}}]})", "\"content-bin\": base64 length"},
        BadBody{R"({"items":[{"channel":"c","http-stream":{"content-bin":"Y*=="}}]})",
                "invalid base64 byte at offset 1"},
        BadBody{R"({"items":[{"channel":"c","http-stream":{"action":"open"}}]})", "\"action\" must be \"close\""},
        BadBody{R"({"items":[{"channel":"c","http-stream":{"action":"close","content":"x"}}]})",
                "\"action\" is \"close\" but \"content\" is not empty"},
        BadBody{R"({"items":[{"channel":"c","http-stream":{"action":"close","content-bin":"YQ=="}}]})",
                "\"action\" is \"close\" but \"content-bin\" is not empty"},
        BadBody{R"({"items":[{"channel":"c","http-response":{"reason":"OK\r\nX-Evil: 1"}}]})",
                "\"reason\" holds a control character"},
        BadBody{R"({"items":[{"channel":"c","http-response":{"headers":{"X-A\r\nX-Evil":"1"}}}]})",
                "\"X-A\\r\\nX-Evil\" is not a valid field name"},
        BadBody{R"({"items":[{"channel":"c","http-response":{"headers":{"X-A":"1\nX-Evil: 1"}}}]})",
                "the value of \"X-A\" holds a control character"},
        BadBody{R"({"items":[{"channel":"c","http-response":[]}]})", "\"http-response\" must be an object"},
        BadBody{R"({"items":[{"channel":"c","http-response":{"code":"200"}}]})",
                "\"code\" must be an integer from 200 to 599"},
        BadBody{R"({"items":[{"channel":"c","http-response":{"code":600}}]})",
                "\"code\" must be an integer from 200 to 599"},
        BadBody{R"({"items":[{"channel":"c","http-response":{"code":100}}]})",
                "\"code\" must be an integer from 200 to 599"},
        BadBody{R"({"items":[{"channel":"c","http-response":{"code":101}}]})",
                "\"code\" must be an integer from 200 to 599"},
        BadBody{R"({"items":[{"channel":"c","http-response":{"code":199}}]})",
                "\"code\" must be an integer from 200 to 599"},
        BadBody{R"({"items":[{"channel":"c","http-response":{"headers":[["a","b"]]}}]})",
                "\"headers\" must be an object"},
        BadBody{R"({"items":[{"channel":"c","http-response":{"headers":{"A":1}}}]})",
                "the value of \"A\" must be a string"},
        BadBody{R"({"items":[{"channel":"c","http-response":{"body":"a","body-bin":"YQ=="}}]})",
                "\"body\" and \"body-bin\""},
        // A good first item does not make a bad second one acceptable.
        BadBody{R"({"items":[{"channel":"c","http-stream":{"content":"ok"}},{"channel":"c"}]})", "item 1: "}));

}  // namespace
