// The intermediary against peers that send what it cannot take or nothing
// at all, in one process on port 0: each such exchange ends on its own with
// an error for its caller, and the held streams beside it go on.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A caller's body goes on to the origin as it is read: one that stops coming
// or never ends its framing held a place at the origin gate for good, and
// with every place so held nobody was served. Each such caller gets a 400 of
// its own once its body's limit passes, and the gate goes on.
TEST_F(PeerLimits, ACallerWhoseBodyStallsGivesUpItsPlaceAtTheGate) {
  origin.on("/stream", fixture::Reply{{holdResponse}});
  gripd::Settings settings = defaultSettings();
  settings.originConnections = 2;
  limits.body = 300ms;
  startWith(settings);

  const std::string late = "request body not whole within 300 ms";
  const std::string framing = "chunk size line or trailer longer than 8192 bytes";
  struct Case {
    std::string name;
    std::string request;
    std::string because;
  } cases[] = {
      {"a length and no body", "POST /stream HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n", late},
      {"part of the body", "POST /stream HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", late},
      {"a chunk cut short", "POST /stream HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", late},
      {"an endless extension",
       "POST /stream HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(9000, 'x'), framing},
  };
  // Twice as many callers as there are places, all at once.
  std::vector<std::unique_ptr<Connection>> callers;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      callers.push_back(std::make_unique<Connection>(clientPort));
      callers.back()->send(c.request);
    }
  }
  for (std::size_t i = 0; i < callers.size(); ++i) {
    const Case& c = cases[i % std::size(cases)];
    SCOPED_TRACE(c.name);
    testsupport::Message answer = testsupport::readResponse(*callers[i]);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "400 Bad Request: request body: " + c.because + "\n");
    EXPECT_TRUE(callers[i]->closedByPeer());
  }
  auto held = holdStream();
  EXPECT_EQ(testsupport::post(publishPort, "/publish/", publication).status, 200);
  EXPECT_EQ(held->readChunk(), "news\n");
}

// A publish body is read whole before it is parsed: one that stops coming or
// trickles in held its bytes for as long as it lasted.
TEST_F(PeerLimits, APublishBodyThatStallsOrTricklesIsCut) {
  origin.on("/stream", fixture::Reply{{holdResponse}});
  limits.body = 300ms;
  startWith();
  auto held = holdStream();
  ASSERT_TRUE(heldCountReaches(1));

  Connection stalled(publishPort);
  stalled.send("POST /publish/ HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"items\":");
  testsupport::Message answer = testsupport::readResponse(stalled);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "publish body: request body not whole within 300 ms\n");

  Connection trickled(publishPort);
  trickled.send("POST /publish/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (char c : publication) {
    trickled.send(testsupport::chunk(std::string(1, c)));
    if (trickled.answeredWithin(20ms)) break;
  }
  trickled.send("0\r\n\r\n");
  answer = testsupport::readResponse(trickled);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "publish body: request body not whole within 300 ms\n");

  EXPECT_EQ(testsupport::post(publishPort, "/publish/", publication).status, 200);
  EXPECT_EQ(held->readChunk(), "news\n");
}

// A publisher without the key is answered before its body is read; what is
// left of the body was drained for as long as it came.
TEST_F(PeerLimits, AnUnauthorizedPublishIsNotDrainedWithoutEnd) {
  gripd::Settings settings = defaultSettings();
  settings.publishKey = "publish key";
  startWith(settings);
  struct Case {
    std::string name;
    std::string request;
  } cases[] = {
      {"an endless extension",
       "POST /publish/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(9000, 'x')},
      {"an endless trailer",
       "POST /publish/ HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(9000, 'x')},
      {"a body that stops", "POST /publish/ HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection publisher(publishPort);
    publisher.send(c.request);
    EXPECT_EQ(testsupport::readResponse(publisher).status, 401);
    EXPECT_TRUE(publisher.closedByPeer());
  }
}

// The caller's Upgrade never goes on to the origin: a switch of protocols
// relayed without it left the caller's connection parsed as HTTP after it.
TEST_F(PeerLimits, AnOriginThatSwitchesProtocolsIsABadGateway) {
  origin.on("/upgrade", fixture::Reply{{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                        "Connection: Upgrade\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n"}});
  startWith();
  Connection caller(clientPort);
  caller.send("GET /upgrade HTTP/1.1\r\nHost: t\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  testsupport::Message answer = testsupport::readResponse(caller);
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, "502 Bad Gateway: origin answered with status 101\n");
  EXPECT_EQ(origin.received().back().find("Upgrade"), std::string::npos) << origin.received().back();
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
  testsupport::Process gripd(
      {GRIPD_BIN, "-origin", origin.url(""), "-origin-timeout", "1", "-header-timeout", "1", "-body-timeout", "1"},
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

  // A body that stops coming is its caller's fault, on the publish port too.
  for (int port : {7999, 7100}) {
    SCOPED_TRACE(port);
    Connection stalled(port);
    stalled.send("POST /publish/ HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(testsupport::readResponse(stalled).status, 400);
  }
  EXPECT_TRUE(testsupport::waitUntil([&] {
    return gripd.err().find("caller's request body: request body not whole within 1 s in POST /stream\n") !=
           std::string::npos;
  })) << gripd.err();
}

}  // namespace
