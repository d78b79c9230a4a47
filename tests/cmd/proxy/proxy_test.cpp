// The proxy program against a scripted upstream on port 7999, driven by raw
// callers on port 8081, so that the bytes on both wires can be checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"

namespace {

using testsupport::Connection;
using testsupport::Listener;
using testsupport::Message;

// The proxy gets no arguments, so both ports must be the ones built into the program, and these
// tests cannot run beside others that use them.
constexpr int proxyPort = 8081;
constexpr int upstreamPort = 7999;

std::string as(std::size_t n) { return std::string(n, 'a'); }

// "15:04:05 "
bool hasTimePrefix(const std::string& line) {
  // The length is checked first, as the indexes up to 8 are valid only then. This is a check of
  // form alone: "99:99:99 " would pass.
  if (line.size() < 9 || line[2] != ':' || line[5] != ':' || line[8] != ' ') return false;
  return std::ranges::all_of(std::array{0, 1, 3, 4, 6, 7}, [&](int i) { return std::isdigit(line[i]) != 0; });
}

// Standard error without the time-of-day prefix, which every line must carry.
std::vector<std::string> logLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(hasTimePrefix(line)) << line;
    // The clamp keeps a line shorter than the prefix from throwing, so a malformed line is
    // reported by the check above and the remaining lines are still read.
    lines.push_back(line.substr(std::min<std::size_t>(9, line.size())));
  }
  return lines;
}

// Turns expected lines into expected chunks: the proxy ends each piece it relays with one line
// feed, even a piece the upstream sent without any.
std::vector<std::string> withLineFeeds(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(line + "\n");
  return out;
}

// Starts a new proxy per test but opens no upstream port. Each test creates its own Listener,
// which lets one of them run with nothing listening there at all.
class Proxy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::waitForPort(proxyPort)) << proxy.err(); }

  // A caller that sends `request`, and the upstream connection it leads to.
  struct Relay {
    Connection caller;
    Connection upstream;
    Message request;  // as the upstream saw it
  };

  // Takes the next connection the proxy makes as the one for this caller, so relays must be
  // started one after another. The request has to be complete, since its whole body is read. On
  // failure the returned upstream is not connected.
  Relay start(Listener& upstream, const std::string& request) {
    Relay relay{Connection(proxyPort), Connection(), {}};
    relay.caller.send(request);
    relay.upstream = upstream.accept();
    EXPECT_TRUE(relay.upstream.connected()) << "the proxy never called the upstream";
    if (!relay.upstream.connected()) return relay;
    relay.request = testsupport::readRequest(relay.upstream);
    EXPECT_TRUE(relay.request.arrived);
    return relay;
  }

  // Responds to the relay with `header` and `body`, closes the upstream side
  // and returns what the caller received.
  Message respond(Relay& relay, const std::string& header, const std::string& body) {
    // Adds just the blank line, so `header` must end with the CR LF of its last field.
    relay.upstream.send(header + "\r\n" + body);
    // Everything is sent before the caller reads a byte, which works on one thread because these
    // bodies fit into the socket buffers. A large body needs a sending thread, as in
    // KeepsEveryByteForACallerThatReadsSlowly.
    relay.upstream.close();
    Message received = testsupport::readResponse(relay.caller);
    EXPECT_TRUE(received.arrived);
    return received;
  }

  testsupport::Process proxy{{PROXY_BINARY}, "proxy-program"};
};

TEST_F(Proxy, RelaysEachLineAsOneChunk) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;
  };
  // A piece holds at most 4096 bytes including its line end. 4095 bytes and LF just fit; with 4096
  // the LF is left over and yields an empty line. A CR as the 4096th byte is held back for its LF,
  // so 4095 bytes and CR LF also give an extra empty line. 10000 bytes split into 4096 + 4096 +
  // 1808.
  const std::vector<Case> cases = {
      {"CR LF, empty line, last line without LF", "a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"4095 bytes and LF", as(4095) + "\n", {as(4095)}},
      {"4096 bytes and LF", as(4096) + "\n", {as(4096), ""}},
      {"4094 bytes and CR LF", as(4094) + "\r\n", {as(4094)}},
      {"4095 bytes and CR LF", as(4095) + "\r\n", {as(4095), ""}},
      {"10000 bytes", as(10000) + "\n", {as(4096), as(4096), as(1808)}},
  };
  Listener upstream(upstreamPort);
  ASSERT_TRUE(upstream.valid());
  for (const Case& c : cases) {
    Relay relay = start(upstream, "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n");
    Message got = respond(relay, "HTTP/1.1 200 OK\r\nConnection: close\r\n", c.body);
    EXPECT_EQ(got.startLine, "HTTP/1.1 200 OK") << c.name;
    // The proxy cannot know the length of a body it relays line by line, so the answer must be
    // chunked.
    EXPECT_TRUE(got.chunked) << c.name;
    EXPECT_EQ(got.chunks, withLineFeeds(c.lines)) << c.name;
    EXPECT_TRUE(got.complete) << c.name << ": the clean end must finish the answer";
  }
}

// Compares both streams in full, so a reworded, missing or additional message in the proxy fails
// here.
TEST_F(Proxy, ReportsEachStepOnBothStreams) {
  Listener upstream(upstreamPort);
  ASSERT_TRUE(upstream.valid());
  Relay relay = start(upstream, "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n");
  Message got = respond(relay, "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Upstream: one\r\n", "a\r\nb\n\nc");
  // The upstream sent no Content-Type; the value comes from the proxy's side.
  EXPECT_EQ(got.field("content-type"), "text/plain; charset=utf-8");
  // This is the handler's last message. Comparing before it is there could catch the output half
  // written.
  ASSERT_TRUE(proxy.waitForOut("left handler func\n"));
  EXPECT_EQ(proxy.out(),
            "reading buffer\n"
            "writing to response:  a\n"
            "writing to response:  b\n"
            "writing to response:  \n"
            "writing to response:  c\n"
            "left handler func\n");
  EXPECT_EQ(logLines(proxy.err()), (std::vector<std::string>{
                                       "serving on port 8081...",
                                       "/foo-proxy",
                                       "making request",
                                       "response headers:  map[Connection:[close] X-Upstream:[one]]",
                                       "failed to read bytes: EOF",
                                   }));
}

TEST_F(Proxy, SendsTheCallersRequestUpstream) {
  struct Field {
    std::string name;
    std::vector<std::string> values;  // empty: the field must be absent
  };
  struct Case {
    const char* name;
    std::string request;
    std::string requestLine;
    std::vector<Field> fields;
    std::string body;
  };
  // Rows differ in one aspect each, and fields not named in a row are not compared. The Connection
  // rows follow the protocol version: HTTP/1.1 stays open by default, so a token passes as it is,
  // while HTTP/1.0 closes by default, so "close" is added unless the caller asked for keep-alive.
  const std::vector<Case> cases = {
      {"query dropped, Host and other fields kept, gzip offered",
       "GET /foo-proxy?a=1&b=2 HTTP/1.1\r\nHost: example.test:1234\r\nX-Trace: t1\r\nX-Trace: t2\r\n"
       "User-Agent: caller/1\r\n\r\n",
       "GET /foo HTTP/1.1",
       {{"host", {"example.test:1234"}},
        {"x-trace", {"t1", "t2"}},
        {"user-agent", {"caller/1"}},
        {"accept-encoding", {"gzip"}},
        {"content-length", {}},
        {"connection", {}}},
       ""},
      {"a User-Agent is sent when the caller has none",
       "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n",
       "GET /foo HTTP/1.1",
       {},
       ""},
      {"POST body with its length",
       "POST /foo-proxy HTTP/1.1\r\nHost: rig\r\nContent-Length: 11\r\n\r\nhello world",
       "POST /foo HTTP/1.1",
       {{"content-length", {"11"}}, {"transfer-encoding", {}}},
       "hello world"},
      {"chunked POST body stays chunked",
       "POST /foo-proxy HTTP/1.1\r\nHost: rig\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       "POST /foo HTTP/1.1",
       {{"transfer-encoding", {"chunked"}}, {"content-length", {}}},
       "hello world"},
      {"body-less PUT gets a zero length",
       "PUT /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n",
       "PUT /foo HTTP/1.1",
       {{"content-length", {"0"}}},
       ""},
      {"HTTP/1.1 close replaces the whole field",
       "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\nConnection: close, x-hop\r\n\r\n",
       "GET /foo HTTP/1.1",
       {{"connection", {"close"}}},
       ""},
      {"HTTP/1.1 other Connection tokens pass",
       "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\nConnection: x-hop\r\n\r\n",
       "GET /foo HTTP/1.1",
       {{"connection", {"x-hop"}}},
       ""},
      {"HTTP/1.0 without Host or Connection",
       "GET /foo-proxy HTTP/1.0\r\n\r\n",
       "GET /foo HTTP/1.1",
       {{"host", {"localhost:7999"}}, {"connection", {"close"}}},
       ""},
      {"HTTP/1.0 keep-alive passes",
       "GET /foo-proxy HTTP/1.0\r\nHost: rig\r\nConnection: keep-alive\r\n\r\n",
       "GET /foo HTTP/1.1",
       {{"connection", {"keep-alive"}}},
       ""},
      {"HTTP/1.0 field kept, close added",
       "GET /foo-proxy HTTP/1.0\r\nHost: rig\r\nConnection: x-hop\r\n\r\n",
       "GET /foo HTTP/1.1",
       {{"connection", {"x-hop", "close"}}},
       ""},
      {"the caller's Accept-Encoding passes",
       "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\nAccept-Encoding: br\r\n\r\n",
       "GET /foo HTTP/1.1",
       {{"accept-encoding", {"br"}}},
       ""},
      {"no gzip offered with Range",
       "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\nRange: bytes=0-9\r\n\r\n",
       "GET /foo HTTP/1.1",
       {{"accept-encoding", {}}, {"range", {"bytes=0-9"}}},
       ""},
      {"no gzip offered with HEAD",
       "HEAD /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n",
       "HEAD /foo HTTP/1.1",
       {{"accept-encoding", {}}},
       ""},
  };
  Listener upstream(upstreamPort);
  ASSERT_TRUE(upstream.valid());
  for (const Case& c : cases) {
    Relay relay = start(upstream, c.request);
    EXPECT_EQ(relay.request.startLine, c.requestLine) << c.name;
    // Checked for all rows, which is why the row about a missing User-Agent lists no fields.
    EXPECT_FALSE(relay.request.field("user-agent").empty()) << c.name;
    // Compares the full list of values in order, so a repeated field such as X-Trace must arrive
    // as t1 and then t2, neither merged nor dropped. An empty list means absent.
    for (const Field& f : c.fields) EXPECT_EQ(relay.request.values(f.name), f.values) << c.name << ": " << f.name;
    EXPECT_EQ(relay.request.body, c.body) << c.name;
    relay.upstream.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nok\n");
    relay.upstream.close();
    // The flag for HEAD is needed because the answer may announce a length with no body behind it;
    // without the flag the reader would wait for one.
    auto got = testsupport::readResponse(relay.caller, c.request.starts_with("HEAD"));
    ASSERT_TRUE(got.arrived) << c.name;
    // Skips the 9 characters of "HTTP/1.1 ", so the version of the answer is left unchecked, also
    // for the HTTP/1.0 callers.
    EXPECT_EQ(got.startLine.substr(9), "200 OK") << c.name;
  }
}

// Who asked for gzip decides who unpacks it: the proxy when it added the Accept-Encoding itself,
// the caller when the field was its own.
TEST_F(Proxy, DecodesAGzipResponseItAskedFor) {
  Listener upstream(upstreamPort);
  ASSERT_TRUE(upstream.valid());
  std::string packed = testsupport::gzip("one\ntwo\n");
  Relay relay = start(upstream, "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n");
  Message got = respond(relay,
                        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Encoding: gzip\r\nContent-Length: " +
                            std::to_string(packed.size()) + "\r\n",
                        packed);
  EXPECT_EQ(got.chunks, withLineFeeds({"one", "two"}));
  ASSERT_TRUE(proxy.waitForErr("failed to read bytes: EOF"));
  // Both Content-Encoding and Content-Length are gone from the logged header, as they described
  // the packed body and no longer fit the decoded one.
  EXPECT_NE(proxy.err().find("response headers:  map[Connection:[close]]\n"), std::string::npos) << proxy.err();

  // An encoding the caller chose itself is the caller's to undo.
  relay = start(upstream, "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\nAccept-Encoding: gzip\r\n\r\n");
  // The body is labelled gzip but is plain text. An attempt to decode it would fail, so its
  // arrival unchanged shows that the proxy left it alone.
  got = respond(relay, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Encoding: gzip\r\n", "as sent\n");
  EXPECT_EQ(got.chunks, withLineFeeds({"as sent"}));
}

// The upstream's status is not passed on: even a 404 reaches the caller as 200, with its body
// relayed line by line.
TEST_F(Proxy, RelaysAnyUpstreamStatusAs200) {
  Listener upstream(upstreamPort);
  ASSERT_TRUE(upstream.valid());
  Relay relay = start(upstream, "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n");
  Message got = respond(relay, "HTTP/1.1 404 Not Found\r\nConnection: close\r\n", "not\nhere\n");
  EXPECT_EQ(got.startLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(got.chunks, withLineFeeds({"not", "here"}));
}

TEST_F(Proxy, KeepsEveryByteForACallerThatReadsSlowly) {
  Listener upstream(upstreamPort);
  ASSERT_TRUE(upstream.valid());
  std::vector<std::string> lines;
  std::string body;
  // Makes about 3 MB in lines of up to some 310 bytes, far more than the caller's small window
  // takes at once, yet short enough that each line stays one chunk.
  for (int i = 0; i < 20000; ++i) {
    lines.push_back("line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 300), 'x'));
    body += lines.back() + "\n";
  }
  // Built by hand because start() offers no way to set the receive buffer.
  Relay relay{Connection(proxyPort, 4096), Connection(), {}};
  relay.caller.send("GET /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n");
  relay.upstream = upstream.accept();
  ASSERT_TRUE(relay.upstream.connected());
  ASSERT_TRUE(testsupport::readRequest(relay.upstream).arrived);
  // The upstream sends everything at once while the caller's small window
  // makes the proxy's writes wait.
  std::thread sender([&] {
    relay.upstream.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    relay.upstream.close();
  });
  auto got = testsupport::readResponse(relay.caller);
  // Joined before the ASSERT below, which may return from the test while a joinable thread would
  // still be alive.
  sender.join();
  ASSERT_TRUE(got.arrived);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.chunks, withLineFeeds(lines));
}

TEST_F(Proxy, AnswersAnEmptyUpstreamBodyWithAnEmpty200) {
  Listener upstream(upstreamPort);
  ASSERT_TRUE(upstream.valid());
  Relay relay = start(upstream, "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n");
  Message got = respond(relay, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n", "");
  EXPECT_EQ(got.startLine, "HTTP/1.1 200 OK");
  // Nothing was written by the time the handler ended, so the answer carries a length of zero
  // instead of chunked coding.
  EXPECT_EQ(got.field("content-length"), "0");
  EXPECT_EQ(got.body, "");

  // The response to HEAD has no body whatever its length says.
  relay = start(upstream, "HEAD /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n");
  // The upstream connection stays open here. The proxy must finish by knowing that HEAD has no
  // body, not by waiting for 12 bytes or for a close.
  relay.upstream.send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
  auto head = testsupport::readResponse(relay.caller, true);
  ASSERT_TRUE(head.arrived);
  EXPECT_EQ(head.startLine, "HTTP/1.1 200 OK");
  // No "writing to response" line may stand between the two, since neither relay had a line to
  // pass on.
  const std::string relayedNothing = "reading buffer\nleft handler func\n";
  ASSERT_TRUE(proxy.waitForOut(relayedNothing + relayedNothing)) << proxy.out();
  EXPECT_EQ(proxy.out(), relayedNothing + relayedNothing);
}

// No Listener is created, so nothing accepts on port 7999 and the proxy's connection attempt
// fails.
TEST_F(Proxy, AnswersBadGatewayWhileTheUpstreamIsDown) {
  // The second attempt shows that a failed connection leaves the proxy able to serve and to try
  // the upstream afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Connection caller(proxyPort);
    caller.send("GET /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n");
    auto got = testsupport::readResponse(caller);
    ASSERT_TRUE(got.arrived);
    EXPECT_EQ(got.startLine, "HTTP/1.1 502 Bad Gateway");
    EXPECT_FALSE(got.body.empty());
  }
  EXPECT_TRUE(proxy.running());
  std::vector<std::string> lines = logLines(proxy.err());
  // One line at the start and three per attempt (path, "making request", the error) make 1 + 2 * 3
  // = 7. That puts the two errors at indexes 3 and 6.
  ASSERT_EQ(lines.size(), 7u) << proxy.err();
  EXPECT_EQ(lines[2], "making request");
  EXPECT_FALSE(lines[3].empty()) << "the connection error is logged";
  EXPECT_EQ(lines[3], lines[6]);
  // "reading buffer" is missing because the relay did not begin; the handler still reports that it
  // left.
  EXPECT_EQ(proxy.out(), "left handler func\nleft handler func\n");

  // Other paths never reach the relay and log nothing.
  Connection caller(proxyPort);
  // The trailing slash makes it another path: the route matches "/foo-proxy" exactly.
  caller.send("GET /foo-proxy/ HTTP/1.1\r\nHost: rig\r\n\r\n");
  auto got = testsupport::readResponse(caller);
  ASSERT_TRUE(got.arrived);
  EXPECT_EQ(got.startLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(logLines(proxy.err()).size(), 7u);
}

TEST_F(Proxy, CancelsTheUpstreamWhenTheCallerLeavesBeforeTheResponse) {
  Listener upstream(upstreamPort);
  ASSERT_TRUE(upstream.valid());
  Relay relay = start(upstream, "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n");
  // start() has read the request and the upstream has answered nothing, so the proxy is waiting
  // for a response header. It must notice the caller's leaving during that wait.
  relay.caller.close();
  EXPECT_TRUE(relay.upstream.closedByPeer());
  EXPECT_TRUE(proxy.waitForErr("failed to read bytes: context canceled\n")) << proxy.err();
  EXPECT_TRUE(proxy.waitForOut("left handler func\n"));
  EXPECT_TRUE(proxy.running());
}

TEST_F(Proxy, OneRelayEndingLeavesTheOthersGoing) {
  // What the first caller observes: Closed when it left by itself, Cut when the stream stops
  // without a terminating chunk, Finished when the body ends regularly.
  enum class CallerSees { Closed, Cut, Finished };
  struct Case {
    const char* name;
    std::string head;
    bool callerLeaves;  // otherwise the upstream closes its side
    std::string logLine;
    CallerSees callerSees;
  };
  // The second case promises 100 bytes and sends the 6 of "first\n", so its close is an unexpected
  // EOF. The third gives no length, so the same close is a proper end.
  const std::vector<Case> cases = {
      {"caller leaves", "HTTP/1.1 200 OK\r\n", true, "failed to read bytes: context canceled", CallerSees::Closed},
      {"upstream cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n", false,
       "failed to read bytes: unexpected EOF", CallerSees::Cut},
      {"upstream ends", "HTTP/1.1 200 OK\r\nConnection: close\r\n", false, "failed to read bytes: EOF",
       CallerSees::Finished},
  };
  Listener upstream(upstreamPort);
  ASSERT_TRUE(upstream.valid());
  for (const Case& c : cases) {
    // The other relays of earlier cases logged lines too: this relay's line
    // is the one more than those.
    std::size_t logged = testsupport::countOf(proxy.err(), c.logLine + "\n");
    // The two relays are started in turn, so each accepted upstream connection is matched with the
    // right caller.
    Relay ending = start(upstream, "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n");
    Relay other = start(upstream, "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\n\r\n");
    ending.upstream.send(c.head + "\r\nfirst\n");
    other.upstream.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nfirst\n");
    // Both callers read their first line before anything ends, which proves that the two relays
    // are open at the same time.
    for (Relay* relay : {&ending, &other}) {
      ASSERT_TRUE(relay->caller.readHeader().arrived) << c.name;
      EXPECT_EQ(relay->caller.readChunk(), "first\n") << c.name;
    }

    if (c.callerLeaves) {
      ending.caller.close();
      EXPECT_TRUE(ending.upstream.closedByPeer()) << c.name << ": the upstream exchange must be cancelled";
    } else {
      ending.upstream.close();
      auto last = ending.caller.readChunk();
      if (c.callerSees == CallerSees::Finished) {
        EXPECT_EQ(last, "") << c.name << ": the terminating chunk";
      } else {
        // No value means that the connection ended without the zero chunk; an empty string would
        // have been the regular end.
        EXPECT_EQ(last, std::nullopt) << c.name << ": no terminating chunk after a cut";
        EXPECT_TRUE(ending.caller.closedByPeer()) << c.name;
      }
    }
    // Waits for one more occurrence than before the case. The mark before the cause keeps
    // "unexpected EOF" from being counted as "EOF".
    EXPECT_TRUE(proxy.waitForErr(c.logLine + "\n", logged + 1)) << c.name << "\n" << proxy.err();

    // Sent after the first relay is over, so it shows that the second one still works and can also
    // end properly.
    other.upstream.send("second\n");
    EXPECT_EQ(other.caller.readChunk(), "second\n") << c.name;
    other.upstream.close();
    EXPECT_EQ(other.caller.readChunk(), "") << c.name;
    EXPECT_TRUE(proxy.running()) << c.name;
  }
}

// Uses no fixture, because Proxy would start a program of its own on the same port and wait for
// it.
TEST(ProxyStart, EndsWhenItsPortIsTaken) {
  // Must hold the port before the program starts, so that its attempt to listen fails.
  Listener taken(proxyPort);
  ASSERT_TRUE(taken.valid());
  testsupport::Process proxy({PROXY_BINARY}, "proxy-program-exit");
  EXPECT_EQ(proxy.wait(testsupport::waitLimit), 1);
  std::vector<std::string> lines = logLines(proxy.err());
  // The program announces the port before it tries to listen, so the failure comes as a second
  // line, which must name the port.
  ASSERT_EQ(lines.size(), 2u) << proxy.err();
  EXPECT_EQ(lines[0], "serving on port 8081...");
  EXPECT_NE(lines[1].find("8081"), std::string::npos) << lines[1];
  EXPECT_EQ(proxy.out(), "");
}

}  // namespace
