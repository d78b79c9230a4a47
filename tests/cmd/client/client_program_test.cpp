// The client program against a scripted origin on a port of its own.

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <regex>
#include <sstream>

#include "tests/support/large_field.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scripted_origin.hpp"

namespace {

using fixture::logLines;
using fixture::Origin;
using fixture::Reply;
using fixture::responseText;
using testsupport::chunk;
using testsupport::gzip;
using testsupport::Process;

// Announces chunked framing, under which a body is complete only once the zero-length chunk has
// arrived. Replies that leave that chunk out therefore stay unfinished.
const std::string chunked = "Transfer-Encoding: chunked\r\n";

// gtest builds a new fixture for each test, so the origin's scripts and its record of requests
// start empty every time.
class ClientProgram : public testing::Test {
 protected:
  // Puts the program's path in front as its argv[0]. The counter gives each run its own output
  // name, client_test_0, then client_test_1 and so on.
  std::unique_ptr<Process> start(std::vector<std::string> args) {
    args.insert(args.begin(), CLIENT_BIN);
    return std::make_unique<Process>(args, "client_test_" + std::to_string(runs_++));
  }
  // The port goes in front because option parsing can stop early: in "-port N -- -clients 5" the
  // port still counts, while placed after "--" it would be ignored.
  std::vector<std::string> withPort(std::vector<std::string> args) {
    args.insert(args.begin(), {"-port", std::to_string(origin_.port())});
    return args;
  }
  // Polls the log of a client that is still running, so that a test can act once the client has
  // reached a known point.
  bool errorShows(Process& client, const std::string& text) {
    return testsupport::waitUntil([&] { return client.err().find(text) != std::string::npos; });
  }

  Origin origin_;
  static inline int runs_ = 0;  // output file names must not repeat within one test process
};

TEST_F(ClientProgram, LogsEveryEventUntilTheStreamEnds) {
  // The second data chunk carries two events, so events must be split at blank lines and not at
  // chunk borders.
  origin_.on("/stream", Reply{{responseText("200 OK", chunked), chunk("data:a\n\n"),
                               chunk("data:b\n\nid:7\ndata:hi\n\n"), "0\r\n\r\n"}});
  auto client = start(withPort({}));
  ASSERT_EQ(client->wait(), 0);
  EXPECT_EQ(client->out(), "waiting\ndone\n");
  // Three events give four waits, as the read that finds the end is announced too. The third event
  // keeps its inner newline and so fills two log lines.
  EXPECT_EQ(logLines(client->err()),
            (std::vector<std::string>{"waiting for event", "client 0 got event: data:a ", "waiting for event",
                                      "client 0 got event: data:b ", "waiting for event", "client 0 got event: id:7",
                                      "data:hi ", "waiting for event", "Got EOF"}));
  // Searches the raw text, because the lines from logLines come without the source position in
  // front.
  EXPECT_TRUE(std::regex_search(client->err(), std::regex("^client\\.cpp:[0-9]+: waiting for event\n")));
  ASSERT_EQ(origin_.received().size(), 1u);
  EXPECT_TRUE(origin_.received()[0].starts_with(
      "GET /stream HTTP/1.1\r\nHost: localhost:" + std::to_string(origin_.port()) + "\r\n"));
}

TEST_F(ClientProgram, ResponsesAndHowTheyEnd) {
  std::string port = std::to_string(origin_.port());
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  // Any status but 200 ends a stream before its first read, even 204. Text left without a
  // separator is still logged as an event, both at a clean end and when the body breaks off. In
  // "too long" the separator takes bytes 65536 and 65537, so it is not complete within the limit.
  // A read error shows twice: once from the read and once as the worker's ending.
  std::vector<Case> cases = {
      {"empty body", {responseText("200 OK", "Content-Length: 0\r\n")}, {"waiting for event", "Got EOF"}},
      {"no content", {responseText("204 No Content", "")}, {"non 200 status code, code=204"}},
      {"not found",
       {responseText("404 Not Found", "Content-Length: 3\r\n", "no\n")},
       {"non 200 status code, code=404"}},
      {"redirected",
       {responseText("302 Found", "Location: target\r\nContent-Length: 0\r\n")},
       {"waiting for event", "client 0 got event: data:moved ", "waiting for event", "Got EOF"}},
      {"redirect loop",
       {responseText("301 Moved Permanently", "Location: /case\r\nContent-Length: 0\r\n")},
       {"failed to make request: Get \"http://localhost:" + port + "/case\": stopped after 10 redirects"}},
      {"gzip",
       {responseText("200 OK", "Content-Encoding: gzip\r\n", gzip("data:z\n\ndata:tail"))},
       {"waiting for event", "client 0 got event: data:z ", "waiting for event", "client 0 got event: data:tail ",
        "waiting for event", "Got EOF"}},
      {"chunked body breaks off",
       {responseText("200 OK", chunked), chunk("data:par")},
       {"waiting for event", "client 0 got event: data:par ", "waiting for event", "err reading event:  unexpected EOF",
        "unexpected EOF"}},
      {"too long",
       {responseText("200 OK", ""), std::string(65535, 'x') + "\n\n"},
       {"waiting for event", "err reading event:  event block too long: no separator within 65536 bytes",
        "event block too long: no separator within 65536 bytes"}},
  };
  // The relative Location "target", resolved against /case, leads here. The length of 12 is
  // "data:moved" plus two newlines.
  origin_.on("/target", Reply{{responseText("200 OK", "Content-Length: 12\r\n", "data:moved\n\n")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin_.on("/case", Reply{c.pieces});
    auto client = start(withPort({"-endpoint", "case"}));
    // A failed stream does not fail the program: the exit status is 0 in every case, and only the
    // log tells them apart.
    ASSERT_EQ(client->wait(), 0);
    EXPECT_EQ(client->out(), "waiting\ndone\n");
    EXPECT_EQ(logLines(client->err()), c.lines);
  }
}

// A response field the client cannot take ended the program (exit 134);
// now it is the stream's error line.
TEST_F(ClientProgram, AResponseFieldOverTheLimitEndsItsStreamWithAnErrorLine) {
  std::string url = "http://localhost:" + std::to_string(origin_.port()) + "/large";
  for (std::size_t size : testsupport::kLargeFieldSizes) {
    SCOPED_TRACE(size);
    origin_.on("/large", Reply{{testsupport::responseWithLargeField(size)}});
    auto client = start(withPort({"-endpoint", "large"}));
    ASSERT_EQ(client->wait(), 0);
    EXPECT_EQ(client->out(), "waiting\ndone\n");
    // A field can break two limits at once. If it takes the whole header past 1048576 bytes, that
    // limit is the one reported, and otherwise the field's own limit of 65533.
    std::string cause = testsupport::overHeaderLimit(size) ? "header longer than 1048576 bytes"
                                                           : "header field \"X-Large\" of " + std::to_string(size) +
                                                                 " bytes is longer than the limit of 65533";
    EXPECT_EQ(logLines(client->err()), (std::vector<std::string>{"failed to make request: Get \"" + url +
                                                                 "\": malformed HTTP response: " + cause}));
  }
}

TEST_F(ClientProgram, InterruptWhileAReadWaitsWithNothingPending) {
  // The final true keeps the connection open after the last piece. Without it the body would break
  // off by itself, and no read would be waiting for the interrupt.
  origin_.on("/stream", Reply{{responseText("200 OK", chunked), chunk("data:a\n\n")}, true});
  auto client = start(withPort({}));
  // The text runs on into the start of the next log line, so the signal is sent only after the
  // client has moved on from the first event.
  ASSERT_TRUE(errorShows(*client, "got event: data:a \nclient.cpp"));
  client->signal(SIGINT);
  ASSERT_EQ(client->wait(), 0);
  EXPECT_EQ(client->out(), "waiting\ndone\n");
  // An interrupted read with nothing buffered counts as a clean end, hence "Got EOF" and no error.
  EXPECT_EQ(logLines(client->err()), (std::vector<std::string>{"waiting for event", "client 0 got event: data:a ",
                                                               "waiting for event", "Got EOF"}));
  // Polled, since the origin may notice the close only after the client has exited.
  EXPECT_TRUE(testsupport::waitUntil([&] { return origin_.closedByClient() == 1; }));
}

TEST_F(ClientProgram, InterruptWhileAReadWaitsWithBytesPending) {
  // The unfinished event shares a chunk with the whole one, which leaves it buffered while the
  // next read waits.
  origin_.on("/stream", Reply{{responseText("200 OK", chunked), chunk("data:a\n\ndata:par")}, true});
  auto client = start(withPort({}));
  ASSERT_TRUE(errorShows(*client, "got event: data:a \nclient.cpp"));
  client->signal(SIGINT);
  ASSERT_EQ(client->wait(), 0);
  EXPECT_EQ(client->out(), "waiting\ndone\n");
  // The buffered part is logged as an event first, and then the worker ends with the cancellation,
  // without an "err reading event" line.
  EXPECT_EQ(logLines(client->err()),
            (std::vector<std::string>{"waiting for event", "client 0 got event: data:a ", "waiting for event",
                                      "client 0 got event: data:par ", "context canceled"}));
}

TEST_F(ClientProgram, InterruptEndsAWholeRunAndLaterOnesChangeNothing) {
  origin_.on("/stream", Reply{{responseText("200 OK", chunked)}, true});
  // No response at all, so these workers are interrupted inside the request and not in a read.
  origin_.on("/silent", Reply{{}, true});
  auto streams = start(withPort({"-clients", "3"}));
  auto waiting = start(withPort({"-endpoint", "silent", "-clients", "2"}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return logLines(streams->err()).size() == 3; }));
  // The silent workers log nothing while they wait, so only the origin's count, 3 + 2 requests,
  // shows that they have connected.
  ASSERT_TRUE(testsupport::waitUntil([&] { return origin_.received().size() == 5; }));
  // Each interrupt is taken before the next is sent: one sent while another
  // is pending would merge with it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(streams->signalAndWaitTaken(SIGINT)) << "interrupt " << i;
    ASSERT_TRUE(waiting->signalAndWaitTaken(SIGINT)) << "interrupt " << i;
  }
  ASSERT_EQ(streams->wait(), 0);
  ASSERT_EQ(waiting->wait(), 0);
  EXPECT_EQ(streams->out(), "waiting\ndone\n");
  EXPECT_EQ(waiting->out(), "waiting\ndone\n");
  std::vector<std::string> lines = logLines(streams->err());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Got EOF"), 3) << streams->err();
  std::string canceled = "failed to make request: Get \"http://localhost:" + std::to_string(origin_.port()) +
                         "/silent\": context canceled";
  // Both workers log the same text, so the order in which they end does not matter.
  EXPECT_EQ(logLines(waiting->err()), (std::vector<std::string>{canceled, canceled}));
}

TEST_F(ClientProgram, OptionsShapeTheRun) {
  // The endpoint is appended after a slash of its own: "/stream" asks for "//stream" and an empty
  // one for "/". Empty bodies let each run end at once.
  origin_.on("/stream", Reply{{responseText("200 OK", "Content-Length: 0\r\n")}});
  origin_.on("//stream", Reply{{responseText("200 OK", "Content-Length: 0\r\n")}});
  origin_.on("/", Reply{{responseText("200 OK", "Content-Length: 0\r\n")}});
  struct Case {
    std::vector<std::string> args;
    std::size_t connections;
    std::string target;
  };
  // The last of a repeated option wins. A plain argument or "--" stops option parsing, so the
  // "-clients 5" behind it is ignored and one client runs.
  std::vector<Case> cases = {
      {withPort({"-clients", "3", "-clients", "2"}), 2, "/stream"},
      {withPort({"extra", "-clients", "5"}), 1, "/stream"},
      {withPort({"--", "-clients", "5"}), 1, "/stream"},
      {withPort({"-endpoint", "/stream"}), 1, "//stream"},
      {withPort({"-endpoint="}), 1, "/"},
      {withPort({"-clients", "0"}), 0, ""},
  };
  // The origin's record grows over all cases. After the first case seen is 2, so the second, with
  // 3 requests recorded, made 1.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto client = start(c.args);
    ASSERT_EQ(client->wait(), 0);
    EXPECT_EQ(client->out(), "waiting\ndone\n");
    auto received = origin_.received();
    ASSERT_EQ(received.size() - seen, c.connections);
    // Including " HTTP/1.1" compares the whole target; otherwise "/" would also match "/stream".
    for (; seen < received.size(); ++seen) EXPECT_TRUE(received[seen].starts_with("GET " + c.target + " HTTP/1.1"));
  }
}

TEST_F(ClientProgram, UnusableUrlsFailInEveryWorker) {
  // No origin port is needed, as the URL is refused before any connection is made.
  auto negative = start({"-port", "-1", "-clients", "2"});
  ASSERT_EQ(negative->wait(), 0);
  EXPECT_EQ(negative->out(), "waiting\ndone\n");
  std::string parse = "failed to create request: parse \"http://localhost:-1/stream\": invalid port \":-1\" after host";
  EXPECT_EQ(logLines(negative->err()), (std::vector<std::string>{parse, parse}));

  // Without brackets, the address's own colons are taken for the start of a port, so the error
  // quotes all of "::1:7000".
  auto bare = start({"-host", "::1"});
  ASSERT_EQ(bare->wait(), 0);
  // Using at() makes an empty log fail the test with an exception instead of reading past the end.
  EXPECT_EQ(logLines(bare->err()).at(0),
            "failed to create request: parse \"http://::1:7000/stream\": invalid port \"::1:7000\" after host");
}

TEST_F(ClientProgram, HelpAndOptionErrorsEndBeforeTheRun) {
  std::string usage = std::string("Usage of ") + CLIENT_BIN + ":\n  -clients int\n";
  auto help = start({"-port", "1", "--help"});
  EXPECT_EQ(help->wait(), 0);
  // A run prints "waiting" first, so empty output shows that none was started.
  EXPECT_EQ(help->out(), "");
  EXPECT_TRUE(help->err().starts_with(usage)) << help->err();

  auto negative = start({"-clients", "-3"});
  // Asking for help exits with 0, a bad value with 2; both print the usage to the error output,
  // the latter below its reason.
  EXPECT_EQ(negative->wait(), 2);
  EXPECT_EQ(negative->out(), "");
  EXPECT_TRUE(negative->err().starts_with("invalid value \"-3\" for flag -clients: must be zero or more\n" + usage));
}

}  // namespace
