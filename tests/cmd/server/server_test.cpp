/*
 * Sends raw HTTP requests to a running server program and checks the status lines, header fields
 * and log lines that come back. The tests of the main fixture share one process, started before
 * the first of them and ended after the last, and each opens connections of its own. Since every
 * server here uses port 8080, order matters: the test for a taken port needs the shared server
 * alive, while the last test starts its own under a file limit and needs the shared one gone.
 */
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"

using testsupport::Connection;
using testsupport::Process;

namespace {

constexpr unsigned short kPort = 8080;

class ServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = std::make_unique<Process>(std::vector<std::string>{SERVER_BIN}, "server_test");
    ASSERT_TRUE(testsupport::waitForPort(kPort)) << "server did not open port 8080";
  }
  // Ends the process here and not at program exit, so that the port is free for the suite that
  // follows.
  static void TearDownTestSuite() { server.reset(); }

  static std::unique_ptr<Process> server;
};

std::unique_ptr<Process> ServerTest::server;

// Keeps the blank line, so the size can be compared with that of the whole response. If there is
// none, npos + 4 wraps round to 3 and only three characters are left, which fail the status check.
std::string headerOf(const std::string& response) { return response.substr(0, response.find("\r\n\r\n") + 4); }

// Checks one complete hold response. Each GRIP or type field must occur exactly once, and the
// header section must be as long as the response, which means no body bytes were received. The
// length field is expected for all but HEAD, where it must be absent.
void expectHoldResponse(const std::string& response, bool withLength, const std::string& context) {
  SCOPED_TRACE(context);
  std::string h = headerOf(response);
  EXPECT_TRUE(h.starts_with("HTTP/1.1 200 OK\r\n")) << h;
  for (const char* field : {"Content-Type: text/event-stream\r\n", "Grip-Hold: stream\r\n", "Grip-Channel: test\r\n"}) {
    std::size_t at = h.find(field);
    EXPECT_NE(at, std::string::npos) << field;
    // For a missing field, npos + 1 is 0, so the search starts over, finds nothing again and only
    // the check above reports it.
    EXPECT_EQ(h.find(field, at + 1), std::string::npos) << "one value only: " << field;
  }
  EXPECT_TRUE(std::regex_search(h, std::regex("\r\nDate: \\w{3}, \\d\\d \\w{3} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n")));
  EXPECT_EQ(h.find("Content-Length: 0\r\n") != std::string::npos, withLength) << h;
  EXPECT_EQ(h.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(response.size(), h.size()) << "the body is empty";
}

}  // namespace

// Method, body, query and the request's own GRIP fields must make no difference. The escaped case
// works because %65 is the letter e, so the path matches once it is decoded.
TEST_F(ServerTest, EveryRequestOnStreamGetsTheHoldInstructions) {
  struct Case {
    const char* name;
    std::string request;
    bool withLength;
  } cases[] = {
      {"GET", "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"POST with a body", "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", true},
      {"DELETE", "DELETE /stream HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"HEAD", "HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"query string", "GET /stream?a=1&b HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"escaped letter", "GET /str%65am HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"GRIP fields in the request", "GET /stream HTTP/1.1\r\nHost: x\r\nGrip-Hold: response\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    Connection conn(kPort);
    conn.send(c.request);
    expectHoldResponse(conn.receiveUntil("\r\n\r\n"), c.withLength, c.name);
  }
}

TEST_F(ServerTest, ConnectionsStayOpenForTheNextRequest) {
  Connection conn(kPort);
  // Both requests go out in one write. The three body bytes must be consumed although the path has
  // no use for them, or the third request would begin with "abcGET".
  conn.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nPOST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  expectHoldResponse(conn.receiveUntil("\r\n\r\n"), true, "first");
  expectHoldResponse(conn.receiveUntil("\r\n\r\n"), true, "second, pipelined");
  conn.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  expectHoldResponse(conn.receiveUntil("\r\n\r\n"), true, "third");

  // HTTP/1.0 closes by default. Reading to the end returns only when the server has closed, and
  // the request needs no Host field in this version.
  Connection old(kPort);
  old.send("GET /stream HTTP/1.0\r\n\r\n");
  std::string answer = old.receiveToEnd();
  expectHoldResponse(answer, true, "HTTP/1.0");
  EXPECT_EQ(answer.find("Connection: keep-alive"), std::string::npos) << "closes without keep-alive";
}

// The path is matched exactly, with regard to case and to a trailing slash; %2F stands for a
// slash, so it does not match either. The length of 19 is that of the body line with its newline.
TEST_F(ServerTest, OtherPathsGetNotFound) {
  for (const char* path : {"/stream/", "/Stream", "/", "/foo", "/stream%2F"}) {
    Connection conn(kPort);
    conn.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer = conn.receiveUntil("404 page not found\n");
    SCOPED_TRACE(path);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Content-Length: 19\r\n"), std::string::npos);
  }
}

// The location is the cleaned path with the query kept. A trailing slash survives the cleaning, so
// /stream/./ leads to /stream/, which the test above expects to be not found.
TEST_F(ServerTest, UncleanPathsAreRedirected) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"//stream", "/stream"},         {"/./stream", "/stream"},   {"/x/../stream", "/stream"},
      {"//stream?a=b", "/stream?a=b"}, {"/stream/./", "/stream/"},
  };
  for (const auto& c : cases) {
    Connection conn(kPort);
    conn.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer = conn.receiveUntil("\r\n\r\n");
    SCOPED_TRACE(c.target);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 301 Moved Permanently\r\n"));
    EXPECT_NE(answer.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Grip-Hold"), std::string::npos);
  }
}

TEST_F(ServerTest, MalformedRequestGets400WhileOthersAreServed) {
  // Opened before the bad connection and used after it, to show that a refused request ends its
  // own connection only.
  Connection idle(kPort);
  Connection bad(kPort);
  bad.send("GET /stream HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n");
  std::string answer = bad.receiveToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;

  idle.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  expectHoldResponse(idle.receiveUntil("\r\n\r\n"), true, "connection opened before the bad one");
}

// The shared process has one log, so this also covers the requests of the tests that ran before
// it, the malformed one included. The pattern must match the whole text, not just part of it.
TEST_F(ServerTest, NothingIsLoggedButTheStartLine) {
  std::string err = server->err();
  EXPECT_TRUE(std::regex_match(err, std::regex("\\d\\d:\\d\\d:\\d\\d serving on port 8080\\.\\.\\.\n"))) << err;
  EXPECT_EQ(server->out(), "");
}

// Relies on the shared server holding the port. The start line is expected even here, as it is
// written before the bind fails, and the exit status is 1.
TEST_F(ServerTest, PortTakenEndsWithTheFatalLine) {
  Process second({SERVER_BIN}, "server_test_second");
  EXPECT_EQ(second.wait(), 1);
  std::string err = second.err();
  std::regex expected(
      "\\d\\d:\\d\\d:\\d\\d serving on port 8080\\.\\.\\.\n"
      "\\d\\d:\\d\\d:\\d\\d listen tcp :8080: bind: Address already in use\n");
  EXPECT_TRUE(std::regex_match(err, expected)) << err;
}

TEST(ServerAcceptTest, RunningOutOfFilesWaitsAndAcceptsAgain) {
  // Sets both the soft and the hard limit to 24, so the server cannot raise the limit for itself.
  Process server({"/usr/bin/prlimit", "--nofile=24:24", SERVER_BIN}, "server_test_files");
  ASSERT_TRUE(testsupport::waitForPort(kPort));
  // One exchange first, so that the server has seen the probe of the port
  // close while it still has files to spare: a sanitizer build checks the
  // type of the error that a close gives by way of a pipe, which it cannot
  // open once the files have run out, and would report a fault that is not.
  {
    Connection first(kPort);
    first.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    expectHoldResponse(first.receiveUntil("\r\n\r\n"), true, "before the files run out");
  }
  std::vector<std::unique_ptr<Connection>> held;
  // 30 connections are more than 24 descriptors can serve. The kernel completes connects before
  // the server accepts them, so the surplus waits in the listen queue while accepting fails.
  for (int i = 0; i < 30; ++i) held.push_back(std::make_unique<Connection>(kPort));
  // The 10 ms line follows the 5 ms one, so waiting for it means that accepting has failed at
  // least twice in a row.
  server.waitForErr("retrying in 10ms");
  // Closing the connections lets the server give their descriptors back, after which it must take
  // up accepting again without a restart.
  held.clear();

  Connection conn(kPort);
  conn.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  expectHoldResponse(conn.receiveUntil("\r\n\r\n"), true, "after the files were given back");
  std::string err = server.err();
  EXPECT_NE(err.find("http: Accept error: Too many open files; retrying in 5ms\n"), std::string::npos) << err;
  EXPECT_NE(err.find("retrying in 10ms\n"), std::string::npos) << "the wait doubles";
}
