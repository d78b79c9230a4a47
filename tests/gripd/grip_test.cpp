// What origins and publishers built on GRIP libraries expect of the
// intermediary: a Grip-Sig they can verify on every request, a publish
// endpoint that only admits holders of the key, and published responses kept
// exactly. In one process on port 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "gripd/command_line.hpp"
#include "gripd/grip/jwt.hpp"
#include "gripd/intermediary.hpp"
#include "tests/gripd/in_process.hpp"
#include "tests/support/peer.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace jwt = gripd::jwt;

// Every Grip-Sig value the origin was sent, one list per request.
struct SeenSigs {
  // The handlers add on the server's thread while the test takes on its own, so both go through
  // this lock.
  std::mutex mutex;
  std::vector<std::vector<std::string>> requests;

  // A request without the field is recorded as an empty list, so it still counts and then fails
  // the check for exactly one value.
  void add(const http::Request& r) {
    std::vector<std::string> values;
    if (const auto* found = r.header.values("Grip-Sig")) values.assign(found->begin(), found->end());
    std::lock_guard lock(mutex);
    requests.push_back(std::move(values));
  }
  // Empties the record as it hands it over, so each check sees only the requests since the last
  // one.
  std::vector<std::vector<std::string>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(requests, {});
  }
};

asio::awaitable<void> originStream(http::ResponseWriter& w, http::Request&) {
  w.header().set("Grip-Hold", "stream");
  w.header().set("Grip-Channel", "a");
  // Here and below a failed write of the test's handlers shows in what the caller reads.
  (void)co_await w.write("prelude\n");
}

// Sends no body and holds the caller on channel "r": until something is published there, the
// caller has nothing to read.
asio::awaitable<void> originResponse(http::ResponseWriter& w, http::Request&) {
  w.header().set("Grip-Hold", "response");
  w.header().set("Grip-Channel", "r");
  co_return;
}

// `fields` must be whole lines, each ending in CRLF, because the blank line that ends the header
// follows directly.
std::string get(const std::string& path, const std::string& fields = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + fields + "\r\n";
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class GripTest : public InProcessIntermediary {
 protected:
  // Only /plain records signatures. Its handler uses `sigs` on the server's thread, which TearDown
  // joins before the fixture's members are destroyed.
  void startWith(gripd::Settings settings) {
    start({{"/plain",
            [this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
              sigs.add(r);
              (void)co_await w.write("plain");
            }},
           {"/stream", originStream},
           {"/response", originResponse}},
          std::move(settings));
  }

  // Every request the origin saw carried one Grip-Sig, from `iss`, that
  // `key` signed, expiring a little ahead.
  void expectSigned(std::size_t requests, const std::string& key, const std::string& iss) {
    auto seen = sigs.take();
    // Checked first, since with no requests recorded the loop below would pass without testing
    // anything.
    ASSERT_EQ(seen.size(), requests);
    for (const auto& values : seen) {
      ASSERT_EQ(values.size(), 1u);
      auto [claims, err] = jwt::verify(values[0], key, jwt::now());
      ASSERT_FALSE(err) << err.text() << ": " << values[0];
      EXPECT_EQ(claims.at("iss"), boost::json::value(iss));
      std::int64_t exp = claims.at("exp").to_number<std::int64_t>();
      // The clock is read again after the exchange, so the claim must outlast it. The upper bound,
      // 7200 seconds ahead, also catches an expiry written in milliseconds.
      EXPECT_GT(exp, jwt::now());
      EXPECT_LE(exp, jwt::now() + 2 * 3600);
    }
  }

  SeenSigs sigs;
};

TEST_F(GripTest, EveryRequestToTheOriginCarriesAGripSigOfTheKeyAndNoneOfTheCallers) {
  gripd::Settings settings = defaultSettings();
  settings.sigKey = "shared with the origin";
  settings.sigIss = "edge-1";
  startWith(settings);
  EXPECT_EQ(testsupport::get(clientPort, "/plain").body, "plain");
  // A caller posing as the intermediary is not believed.
  testsupport::Connection forger(clientPort);
  // Two forged fields, one a well-formed token with the right issuer but another key, the other no
  // token at all. If either were passed on beside the real one, the origin would see more than one
  // value.
  forger.send(get("/plain", "Grip-Sig: " + jwt::sign({{"iss", "edge-1"}}, "guessed") + "\r\nGrip-Sig: x\r\n"));
  // The origin records a request before it answers, so once this header is read both requests are
  // in the list.
  EXPECT_EQ(forger.readHeader().status, 200);
  expectSigned(2, "shared with the origin", "edge-1");
}

TEST_F(GripTest, WithoutASigKeyARandomOneIsMadeAtStart) {
  // Laid out as main() gets it: writable strings and a closing null that the count of 1 leaves
  // out.
  char program[] = "gripd";
  char* argv[] = {program, nullptr};
  gripd::Options first = gripd::readOptions(1, argv);
  gripd::Options second = gripd::readOptions(1, argv);
  EXPECT_TRUE(first.randomSigKey);
  EXPECT_GE(first.settings.sigKey.size(), 32u);
  EXPECT_NE(first.settings.sigKey, second.settings.sigKey);
  startWith(first.settings);
  EXPECT_EQ(testsupport::get(clientPort, "/plain").body, "plain");
  // No issuer was given on the command line, so "gripd" here is the default one.
  expectSigned(1, first.settings.sigKey, "gripd");
}

struct Publisher {
  // Doubles as the published content and goes into the JSON unescaped, so it must hold no quotes
  // or backslashes.
  std::string name;
  std::string fields;  // header lines sent with the publish
  int status;
};

TEST_F(GripTest, WithAPublishKeyOnlyItsHoldersPublish) {
  gripd::Settings settings = defaultSettings();
  settings.publishKey = "pk";
  startWith(settings);
  testsupport::Connection held(clientPort);
  held.send(get("/stream"));
  ASSERT_EQ(held.readHeader().status, 200);
  // Taking the prelude off here leaves only publications for the comparison at the end.
  ASSERT_EQ(held.readChunk(), "prelude\n");

  auto bearer = [](const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; };
  // Each entry differs from an admitted one in a single respect: "pk2", for instance, merely
  // begins with the key, and would pass a comparison of prefixes. Two Authorization lines are a
  // malformed request, hence 400 and not 401, even though the first is valid. The times are taken
  // as the list is built, so a minute's margin has to outlast the loop.
  const std::vector<Publisher> publishers = {
      {"the key", bearer("pk"), 200},
      {"JWT without exp", bearer(jwt::sign({{"iss", "pub"}}, "pk")), 200},
      {"JWT with exp ahead", bearer(jwt::sign({{"iss", "pub"}, {"exp", jwt::now() + 60}}, "pk")), 200},
      {"scheme in lower case", "Authorization: bearer pk\r\n", 200},
      {"expired JWT", bearer(jwt::sign({{"iss", "pub"}, {"exp", jwt::now() - 60}}, "pk")), 401},
      {"JWT of another key", bearer(jwt::sign({{"iss", "pub"}}, "other")), 401},
      {"another token", bearer("pk2"), 401},
      {"the key with another scheme", "Authorization: Basic pk\r\n", 401},
      {"no scheme", "Authorization: pk\r\n", 401},
      {"no token", "Authorization: Bearer\r\n", 401},
      {"no Authorization", "", 401},
      {"the key, then another", bearer("pk") + bearer("NOPE"), 400},
      {"JWT valid in a minute", bearer(jwt::sign({{"iss", "pub"}, {"nbf", jwt::now() + 60}}, "pk")), 401},
  };
  std::vector<std::string> admitted;
  for (const auto& publisher : publishers) {
    std::string body = R"({"items":[{"channel":"a","http-stream":{"content":")" + publisher.name + R"("}}]})";
    auto answer = testsupport::post(publishPort, "/publish/", body, publisher.fields);
    EXPECT_EQ(answer.status, publisher.status) << publisher.name << ": " << answer.body;
    if (answer.status == 200) admitted.push_back(publisher.name);
    if (publisher.status == 401) {
      // Lowered because field names and schemes ignore case; the CRLF on both sides makes the
      // whole line match, with no parameters after the scheme.
      EXPECT_NE(lowered(answer.header).find("\r\nwww-authenticate: bearer\r\n"), std::string::npos) << answer.header;
      EXPECT_EQ(std::count(answer.body.begin(), answer.body.end(), '\n'), 1) << answer.body;
    }
  }
  // Ends the held stream, so that the loop below meets the empty terminating chunk instead of
  // waiting for more.
  auto close = testsupport::post(publishPort, "/publish/",
                                 R"({"items":[{"channel":"a","http-stream":{"action":"close"}}]})", bearer("pk"));
  EXPECT_EQ(close.status, 200);
  std::vector<std::string> got;
  for (auto chunk = held.readChunk(); chunk && !chunk->empty(); chunk = held.readChunk()) got.push_back(*chunk);
  // Compares order as well as content: a publication that was refused but delivered anyway would
  // show up as an extra chunk.
  EXPECT_EQ(got, admitted);
}

TEST_F(GripTest, AHeldResponseIsThePublishedOneWithItsReason) {
  startWith(defaultSettings());
  testsupport::Connection c(clientPort);
  c.send(get("/response"));
  // A held response sends the caller nothing, so the hub's count is the only sign that it is
  // subscribed. Publishing sooner could miss it.
  ASSERT_TRUE(heldCountReaches(1));
  auto published = testsupport::post(publishPort, "/publish/", R"({"items":[{"channel":"r","http-response":{
    "code":409,"reason":"Custom Reason","headers":{"X-Pub":"1","Content-Type":"text/x-pub"},"body":"pub"}}]})");
  EXPECT_EQ(published.status, 200) << published.body;
  auto head = c.readHeader();
  // The usual phrase for 409 is "Conflict", so a reason filled in from the code alone would fail
  // here.
  EXPECT_TRUE(head.header.starts_with("HTTP/1.1 409 Custom Reason\r\n")) << head.header;
  EXPECT_TRUE(head.has("X-Pub: 1")) << head.header;
  EXPECT_TRUE(head.has("Content-Type: text/x-pub")) << head.header;
  EXPECT_EQ(c.readBody(3), "pub");
}

}  // namespace
