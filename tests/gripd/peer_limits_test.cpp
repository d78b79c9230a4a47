// The intermediary against peers that send what it cannot take or nothing
// at all, in one process on port 0: each such exchange ends on its own with
// an error for its caller, and the held streams beside it go on.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/gripd/in_process.hpp"
#include "tests/support/keep_alive_origin.hpp"
#include "tests/support/large_field.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scripted_origin.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Connection;

const std::string holdResponse =
    "HTTP/1.1 200 OK\r\nGrip-Hold: stream\r\nGrip-Channel: c\r\nContent-Length: 8\r\n\r\nprelude\n";

const std::string publication = R"({"items":[{"channel":"c","formats":{"http-stream":{"content":"news\n"}}}]})";

// The intermediary in front of a scripted origin.
class PeerLimits : public InProcessIntermediary {
 protected:
  void startWith(gripd::Settings settings = defaultSettings()) {
    settings.origin = "http://127.0.0.1:" + std::to_string(origin.port());
    startBefore(std::move(settings));
  }

  // A stream held through the intermediary, its prelude read.
  std::unique_ptr<Connection> holdStream() {
    auto c = std::make_unique<Connection>(clientPort);
    c->send("GET /stream HTTP/1.1\r\nHost: test\r\n\r\n");
    EXPECT_EQ(c->readHeader().status, 200);
    EXPECT_EQ(c->readChunk(), "prelude\n");
    return c;
  }

  fixture::Origin origin;
};

TEST_F(PeerLimits, AnOriginFieldOverTheLimitIsA502ForItsCallerAlone) {
  origin.on("/stream", fixture::Reply{{holdResponse}});
  startWith();
  auto held = holdStream();
  ASSERT_TRUE(heldCountReaches(1));

  struct Case {
    std::string name;
    std::string response;
    std::string because;
  };
  std::vector<Case> cases;
  for (std::size_t size : testsupport::kLargeFieldSizes) {
    cases.push_back({"X-Large " + std::to_string(size), testsupport::responseWithLargeField(size),
                     testsupport::overHeaderLimit(size) ? "header longer than 1048576 bytes"
                                                        : "header field \"X-Large\" of " + std::to_string(size) +
                                                              " bytes is longer than the limit of 65533"});
  }
  cases.push_back({"Grip-Channel",
                   "HTTP/1.1 200 OK\r\nGrip-Hold: stream\r\n" + testsupport::largeField(200000, "Grip-Channel") +
                       "Content-Length: 0\r\n\r\n",
                   "header field \"Grip-Channel\" of 200000 bytes is longer than the limit of 65533"});
  cases.push_back({"Grip-Keep-Alive",
                   "HTTP/1.1 200 OK\r\nGrip-Hold: stream\r\nGrip-Channel: c\r\n" +
                       testsupport::largeField(500000, "Grip-Keep-Alive") + "Content-Length: 0\r\n\r\n",
                   "header field \"Grip-Keep-Alive\" of 500000 bytes is longer than the limit of 65533"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin.on("/large", fixture::Reply{{c.response}});
    testsupport::Message answer = testsupport::get(clientPort, "/large");
    EXPECT_EQ(answer.status, 502);
    EXPECT_NE(answer.body.find(c.because), std::string::npos) << answer.body;
  }

  // The held stream went on through all of it.
  EXPECT_EQ(testsupport::post(publishPort, "/publish/", publication).status, 200);
  EXPECT_EQ(held->readChunk(), "news\n");
}

TEST_F(PeerLimits, ARequestFieldOverTheLimitIsRefusedOnEitherPort) {
  origin.on("/stream", fixture::Reply{{holdResponse}});
  startWith();
  for (std::size_t size : testsupport::kLargeFieldSizes) {
    SCOPED_TRACE(size);
    EXPECT_EQ(testsupport::post(publishPort, "/publish/", publication, testsupport::largeField(size)).status, 431);
    Connection caller(clientPort);
    caller.send("GET /stream HTTP/1.1\r\nHost: test\r\n" + testsupport::largeField(size) + "\r\n");
    EXPECT_EQ(testsupport::readResponse(caller).status, 431);
  }
  auto held = holdStream();
  EXPECT_EQ(testsupport::post(publishPort, "/publish/", publication).status, 200);
  EXPECT_EQ(held->readChunk(), "news\n");
}

// With a single origin connection allowed, a silent origin would stop every
// caller after the first; the limit answers it 504 and frees its place.
TEST_F(PeerLimits, AnOriginThatDoesNotAnswerInTimeGetsItsCallerA504) {
  origin.on("/stream", fixture::Reply{{holdResponse}});
  origin.on("/silent", fixture::Reply{{}, true});
  origin.on("/half-body", fixture::Reply{{"HTTP/1.1 200 OK\r\nGrip-Hold: stream\r\nGrip-Channel: c\r\n"
                                          "Content-Length: 100\r\n\r\nabc"},
                                         true});
  gripd::Settings settings = defaultSettings();
  settings.originTimeout = 300ms;
  settings.originConnections = 1;
  startWith(settings);

  for (const char* path : {"/silent", "/half-body", "/silent"}) {
    SCOPED_TRACE(path);
    testsupport::Message answer = testsupport::get(clientPort, path);
    EXPECT_EQ(answer.status, 504);
    EXPECT_EQ(answer.body, "504 Gateway Timeout: origin sent no response within 300 ms\n");
  }
  auto held = holdStream();
  EXPECT_TRUE(testsupport::waitUntil([&] { return origin.closedByClient() >= 3; }));
}

// The origin closes a kept-open connection as a request arrives on it: a GET
// goes again once on a new connection, a POST is not sent twice.
TEST_F(PeerLimits, AKeptOpenOriginConnectionThatFailsBeforeAnsweringIsRetriedForAGet) {
  testsupport::KeepAliveOrigin keptOpen([](const std::string&, int number) {
    testsupport::KeepAliveOrigin::Turn turn;
    if (number == 1 || number == 3) {
      turn.close = true;
      return turn;
    }
    turn.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok" + std::to_string(number);
    return turn;
  });
  gripd::Settings settings = defaultSettings();
  settings.origin = keptOpen.url("");
  startBefore(settings);

  EXPECT_EQ(testsupport::get(clientPort, "/a").body, "ok0");
  testsupport::Message retried = testsupport::get(clientPort, "/b");
  EXPECT_EQ(retried.status, 200);
  EXPECT_EQ(retried.body, "ok2");
  EXPECT_EQ(keptOpen.connections(), 2);

  testsupport::Message posted = testsupport::post(clientPort, "/c", "x");
  EXPECT_EQ(posted.status, 502);
  EXPECT_EQ(keptOpen.requests(), 4);
}

// The program's options set both limits on all three of its ports.
TEST(GripdProgram, TakesItsWaitLimitsFromItsOptions) {
  fixture::Origin origin;
  origin.on("/stream", fixture::Reply{{}, true});
  testsupport::Process gripd({GRIPD_BIN, "-origin", origin.url(""), "-origin-timeout", "1", "-header-timeout", "1"},
                             "gripd_peer_limits");
  for (int port : {7000, 7999, 7100}) ASSERT_TRUE(testsupport::waitForPort(port)) << gripd.err();

  for (int port : {7000, 7999, 7100}) {
    SCOPED_TRACE(port);
    Connection slow(port);
    slow.send("GET /stream HTTP/1.1\r\nHo");
    EXPECT_TRUE(slow.closedByPeer());
  }
  testsupport::Message answer = testsupport::get(7999, "/anything");
  EXPECT_EQ(answer.status, 504);
  EXPECT_EQ(answer.body, "504 Gateway Timeout: origin sent no response within 1 s\n");
  EXPECT_TRUE(testsupport::waitUntil([&] {
    return gripd.err().find("origin: no response within 1 s to GET /stream\n") != std::string::npos;
  })) << gripd.err();
}

}  // namespace
