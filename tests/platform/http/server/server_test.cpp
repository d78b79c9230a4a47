#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "tests/support/field_orders.hpp"
#include "tests/support/large_field.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/wait.hpp"

using namespace platform;
using namespace platform::http;
using testsupport::Connection;

namespace {

// A server on a free loopback port, run on a thread of its own.
class TestServer {
 public:
  explicit TestServer(const Router& router, ConnectionLimits limits = {}) {
    auto [acceptor, error] = listen(io_, "127.0.0.1:0");
    EXPECT_FALSE(error) << error.text();
    acceptor_.emplace(std::move(acceptor));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, serve(*acceptor_, router, limits), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  // Runs `fn` on the server's thread and returns once it has.
  void onItsThread(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  // Declared first and so destroyed last, after the acceptor that belongs to it. The hint of 1
  // promises that a single thread runs it.
  asio::io_context io_{1};
  std::optional<tcp::acceptor> acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

asio::awaitable<void> twoFlushedLines(ResponseWriter& w, Request&) {
  // Here and below a failed write of the test's handlers shows in what the caller reads.
  (void)co_await w.write("a\n");
  (void)co_await w.flush();
  (void)co_await w.write("b\n");
  (void)co_await w.flush();
}

asio::awaitable<void> unflushed(ResponseWriter& w, Request&) { (void)co_await w.write("hello"); }

asio::awaitable<void> echoBody(ResponseWriter& w, Request& r) {
  std::string body;
  char buffer[7];
  for (;;) {
    ReadResult result = co_await r.body->read(buffer);
    body.append(buffer, result.n);
    if (result.error) {
      if (!result.error.isEof()) body = "error: " + result.error.text();
      break;
    }
  }
  w.header().set("Content-Type", "text/plain");
  (void)co_await w.write(r.method + " " + r.target + " " + r.host + " [" + body + "]");
}

// Counts the /hold handlers that ended by cancellation. The server's thread increments it while
// the test's thread polls it, hence the atomic.
struct Watched {
  std::atomic<int> canceled{0};
};

Router testRouter(Watched& watched) {
  Router router;
  router.handle("/lines", twoFlushedLines);
  router.handle("/whole", unflushed);
  router.handle("/echo", echoBody);
  router.handle("/hold", [&watched](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    (void)co_await w.write("held\n");
    (void)co_await w.flush();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(10));
    r.watchClose();
    auto registration = r.cancel.onFire([&timer] { timer.cancel(); });
    if (!r.cancel.fired()) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (r.cancel.fired()) ++watched.canceled;
  });
  // The rest of the body after the handler returned, sent through the
  // detached response.
  router.handle("/detach", [](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    (void)co_await w.write("first\n");
    (void)co_await w.flush();
    auto detached = std::make_shared<DetachedResponse>(co_await asio::this_coro::executor);
    if (w.detach(*detached)) co_return;
    asio::post(detached->socket().get_executor(), [detached] {
      detached->sendNow(detached->chunked() ? ResponseWriter::frameChunk("second\n") : "second\n");
      detached->complete();
    });
  });
  return router;
}

// The order of the members matters: server is destroyed first and joins its thread, and only then
// do the router and counter it uses go.
class HttpServerTest : public testing::Test {
 protected:
  Watched watched;
  Router router = testRouter(watched);
  TestServer server{router};
};

// Chunk sizes and line ends are left in, so the tests can compare the framing too.
std::string bodyAfterHeader(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

}  // namespace

TEST_F(HttpServerTest, EachFlushLeavesAsOneChunkTowardsHttp11) {
  Connection c(server.port());
  c.send("GET /lines HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string answer = c.receiveUntil("0\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(answer.find("Date: "), std::string::npos);
  // Two chunks of 2 bytes and the closing one of 0. Had the server merged the flushes, there would
  // be a single chunk of 4.
  EXPECT_EQ(bodyAfterHeader(answer), "2\r\na\n\r\n2\r\nb\n\r\n0\r\n\r\n");

  // Sent on the same connection, so it is answered only if the chunked response before it left the
  // connection open.
  c.send("GET /whole HTTP/1.1\r\nHost: t\r\n\r\n");
  answer = c.receiveUntil("hello");
  EXPECT_NE(answer.find("Content-Length: 5\r\n"), std::string::npos) << "the connection is kept for a next request";
}

// HTTP/1.0 has no chunks, and the length is unknown when the first flush sends the header, so
// closing is the one way left to mark the end of the body.
TEST_F(HttpServerTest, FlushedResponseTowardsHttp10EndsWithClose) {
  Connection c(server.port());
  c.send("GET /lines HTTP/1.0\r\n\r\n");
  std::string answer = c.receiveToEnd();
  EXPECT_EQ(answer.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(bodyAfterHeader(answer), "a\nb\n");
}

// A detached response ends as a handler's would: the connection goes on
// with the next request, unless the response was its last or the handler
// left a body unread, which must not pose as a request.
TEST_F(HttpServerTest, ADetachedResponseEndsAsTheHandlersWould) {
  Connection c(server.port());
  c.send("GET /detach HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string answer = c.receiveUntil("0\r\n\r\n");
  EXPECT_EQ(bodyAfterHeader(answer), "6\r\nfirst\n\r\n7\r\nsecond\n\r\n0\r\n\r\n");
  c.send("GET /whole HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(c.receiveUntil("hello").ends_with("Content-Length: 5\r\n\r\nhello")) << "the next request is served";

  // The first case is the last response on its connection because of HTTP/1.0. In the second, the
  // body the handler leaves unread spells out a GET; if it were taken for a request, its answer
  // would follow the closing chunk and the comparison would fail.
  struct Case {
    std::string request;
    std::string body;
  } cases[] = {
      {"GET /detach HTTP/1.0\r\n\r\n", "first\nsecond\n"},
      {"POST /detach HTTP/1.1\r\nHost: t\r\nContent-Length: 30\r\n\r\nGET /whole HTTP/1.1\r\nHost: t\r\n\r\n",
       "6\r\nfirst\n\r\n7\r\nsecond\n\r\n0\r\n\r\n"},
  };
  for (const auto& k : cases) {
    Connection closing(server.port());
    closing.send(k.request);
    EXPECT_EQ(bodyAfterHeader(closing.receiveToEnd()), k.body) << k.request;
  }
}

TEST_F(HttpServerTest, UnflushedResponsesGetTheirLength) {
  // The bodies are complete when the header is written. An HTTP/1.0 caller that asks for
  // keep-alive is told that it got it, and a path without a handler gets the default 404 answer.
  struct Case {
    std::string request;
    std::string expectHeader;
    std::string expectBody;
  } cases[] = {
      {"GET /whole HTTP/1.1\r\nHost: t\r\n\r\n", "Content-Length: 5\r\n", "hello"},
      {"GET /whole HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "Connection: keep-alive\r\n", "hello"},
      {"GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "404 page not found\n"},
  };
  for (const auto& k : cases) {
    Connection c(server.port());
    c.send(k.request);
    std::string answer = c.receiveUntil(k.expectBody);
    EXPECT_NE(answer.find(k.expectHeader), std::string::npos) << answer;
    EXPECT_EQ(bodyAfterHeader(answer), k.expectBody);
  }
}

TEST_F(HttpServerTest, RequestBodiesArriveWholeInEveryFraming) {
  struct Case {
    std::string request;
    std::string expect;
  } cases[] = {
      {"POST /echo?q=1 HTTP/1.1\r\nHost: h:1\r\nContent-Length: 11\r\n\r\nhello world",
       "POST /echo?q=1 h:1 [hello world]"},
      {"PUT /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "PUT /echo h [hello world]"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nok", "POST /echo h [ok]"},
      {"GET /ech%6F HTTP/1.1\r\nHost: h\r\n\r\n", "GET /ech%6F h []"},
  };
  for (const auto& k : cases) {
    Connection c(server.port());
    c.send(k.request);
    std::string answer = c.receiveUntil(k.expect);
    EXPECT_TRUE(answer.ends_with(k.expect)) << answer;
  }
}

// However many fields come in whatever order, the request's header set holds
// them by name, each name's values in the order they came.
TEST(HttpServerHeaders, RequestFieldsAreHeldByNameInTheOrderTheyCame) {
  Router router;
  router.handle("/render",
                [](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await w.write(render(r.header)); });
  TestServer server(router);
  for (const auto& order : testsupport::fieldOrders()) {
    SCOPED_TRACE(order.name);
    Connection c(server.port());
    c.send("GET /render HTTP/1.1\r\nHost: t\r\n" + order.lines + "Connection: close\r\n\r\n");
    testsupport::Message answer = testsupport::readResponse(c);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, testsupport::renderedFields(order.lines + "Connection: close\r\n"));
  }
}

TEST_F(HttpServerTest, ContinueIsSentWhenTheHandlerReadsTheBody) {
  Connection c(server.port());
  // The header goes out alone. The interim response has to arrive before any body byte is sent, as
  // the handler's read and the caller would otherwise wait for each other.
  c.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.receiveUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abc");
  EXPECT_TRUE(c.receiveUntil("[abc]").ends_with("[abc]"));
}

TEST_F(HttpServerTest, MalformedRequestsCostOnlyTheirOwnConnection) {
  // This response has begun and stays open while the malformed requests below are answered.
  Connection held(server.port());
  held.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(held.receiveUntil("held\n").ends_with("held\n"));

  struct Case {
    std::string request;
    std::string status;
  };
  // A request that cannot be parsed is answered with a status. The bad chunk size differs: its
  // header is valid, so the handler runs and its read fails, and the expected text is found in the
  // echoed body.
  std::vector<Case> cases = {
      {"GET /whole HTTP/1.1\r\nHost: t\r\nBad header\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /whole HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /whole HTTP/2.0\r\nHost: t\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"GET /whole HTTP/1.x\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /whole HTTP/1.1\r\nHost: t\r\nX: " + std::string(2 << 20, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "error: "},
  };
  // A field over the limit of what the client takes.
  for (std::size_t size : testsupport::kLargeFieldSizes) {
    cases.push_back({"GET /whole HTTP/1.1\r\nHost: t\r\n" + testsupport::largeField(size) + "\r\n",
                     "HTTP/1.1 431 Request Header Fields Too Large\r\n"});
  }
  // A field exactly at the limit is accepted. It asks for the close itself, since a served request
  // would otherwise keep its connection and receiveToEnd would not return.
  cases.push_back({"GET /whole HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
                       testsupport::largeField(testsupport::kFieldLimit) + "\r\n",
                   "HTTP/1.1 200 OK\r\n"});
  for (const auto& k : cases) {
    Connection c(server.port());
    c.send(k.request);
    std::string answer = c.receiveToEnd();
    // The output is cut short because some of these requests run to 2 MiB.
    EXPECT_NE(answer.find(k.status), std::string::npos) << k.request.substr(0, 60) << " got " << answer.substr(0, 80);
  }

  // A new connection is still served after all the failed ones.
  Connection other(server.port());
  other.send("GET /whole HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(other.receiveUntil("hello").ends_with("hello"));
  held.close();
}

// A body framed in any way but the one chunked coding would be taken as no
// body, and its bytes served as the next request.
TEST_F(HttpServerTest, ATransferCodingButChunkedIsRefusedAndEndsTheConnection) {
  const std::string body = "5\r\nhello\r\n0\r\n\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  struct Case {
    std::string version;
    std::string fields;
  } cases[] = {
      {"HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n"},
      {"HTTP/1.1", "Transfer-Encoding: identity\r\n"},
      {"HTTP/1.1", "Transfer-Encoding: xchunked\r\n"},
      {"HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n"},
      {"HTTP/1.1", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: 17\r\n"},
      {"HTTP/1.1", "Content-Length: 17\r\nTransfer-Encoding: identity\r\n"},
      {"HTTP/1.0", "Transfer-Encoding: chunked\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.version + " " + k.fields);
    Connection c(server.port());
    c.send("POST /whole " + k.version + "\r\nHost: t\r\n" + k.fields + "\r\n" + body + smuggled);
    std::string answer = c.receiveToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
}

// Chunk framing waits whole in the connection's buffer: a size line, its
// extensions or the trailer that never end would grow it without limit. A
// body the handler leaves is skipped only while it is short in bytes on the
// wire and in time.
TEST_F(HttpServerTest, BodyFramingAndSkippedBodiesAreBoundedInBytesAndTime) {
  constexpr std::size_t kFramingLimit = 8192;
  const std::string overLimit(kFramingLimit + 100, 'x');
  std::string manyExtensions;
  for (int i = 0; i < 100; ++i) manyExtensions += "1;" + std::string(4000, 'e') + "\r\nx\r\n";
  const std::string tooLong = "error: chunk size line or trailer longer than 8192 bytes";
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string answer;  // what the response holds before the close; "" for anything
  } cases[] = {
      {"an endless extension, read", "/echo", "1;" + overLimit, tooLong},
      {"an endless trailer, read", "/echo", "5\r\nhello\r\n0\r\nX-Trailer: " + overLimit, tooLong},
      {"an endless size line, read", "/echo", std::string(kFramingLimit + 100, '0'), tooLong},
      {"an endless extension, skipped", "/whole", "1;" + overLimit, ""},
      {"an endless trailer, skipped", "/whole", "0\r\nX-Trailer: " + overLimit, ""},
      {"extensions past the skip's limit", "/whole", manyExtensions, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Connection c(server.port());
    c.setTimeout(std::chrono::seconds(20));
    c.send("POST " + k.path + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + k.body);
    std::string answer = c.receiveToEnd();
    EXPECT_FALSE(c.timedOut()) << "still open";
    EXPECT_NE(answer.find(k.answer), std::string::npos) << answer.substr(0, 200);
  }

  // A body left unread that stops coming.
  Connection stalled(server.port());
  stalled.setTimeout(std::chrono::seconds(20));
  stalled.send("POST /whole HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly some");
  EXPECT_EQ(testsupport::readResponse(stalled).body, "hello");
  EXPECT_TRUE(stalled.closedByPeer());
}

TEST_F(HttpServerTest, CallerClosingFiresTheRequestsCancellation) {
  {
    // Leaving the block closes the connection, here after the handler is known to be running.
    Connection c(server.port());
    c.send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n");
    c.receiveUntil("held\n");
  }
  {
    // Closes without waiting for an answer, so the cancellation may fire before the handler starts
    // its timer.
    Connection c(server.port());
    c.send("POST /hold HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  }
  // The wait only gives the server's thread time to count. The exact comparison after it also
  // catches a request counted twice.
  testsupport::waitUntil([&] { return watched.canceled >= 2; });
  EXPECT_EQ(watched.canceled, 2) << "closed after the answer began, and at once after the request";
}

namespace {

// Replaces each date with a dash, as two servers may answer in different seconds. An answer can
// hold several responses, so the search goes on after each match; 8 is the length of the line
// break, the name, the colon and the space.
std::string withoutDates(std::string answer) {
  for (std::size_t at = answer.find("\r\nDate: "); at != std::string::npos; at = answer.find("\r\nDate: ", at + 2)) {
    std::size_t value = at + 8;
    answer.replace(value, answer.find("\r\n", value) - value, "-");
  }
  return answer;
}

// A request and then one that closes the connection, so that the response to
// the first one is read whole whatever its framing.
std::string responseTo(unsigned short port, const std::string& request) {
  Connection c(port);
  // Both requests go out at once, so the second has to be kept while the first is answered. Where
  // the first response itself closes the connection, the second goes unanswered.
  c.send(request + "GET /whole HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  return c.receiveToEnd();
}

}  // namespace

// A server gives the header it made last time again only to a response of the
// same shape and fields: in a mixed sequence, each response from one server
// equals what a fresh server answers to the same request.
// A limit on the wait for a request header is the server's user's to set:
// without one, a slow caller is waited for as long as it takes.
TEST(HttpServerLimits, ACallerSlowerThanTheHeaderLimitIsDisconnected) {
  Watched watched;
  Router router = testRouter(watched);
  TestServer limited(router, ConnectionLimits{std::chrono::milliseconds(300)});
  TestServer unlimited(router);

  // One caller stops in the middle of a field name, one sends nothing, and the third stops at the
  // same point as the first but on the server without a limit.
  Connection slow(limited.port()), idle(limited.port()), patient(unlimited.port());
  slow.send("GET /whole HTTP/1.1\r\nHo");
  patient.send("GET /whole HTTP/1.1\r\nHo");
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closedByPeer());
  EXPECT_TRUE(idle.closedByPeer());
  // The clock starts after the connections are made, when part of the 300 ms may have passed, so
  // the bound is 250.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));

  // A keep-alive caller is served, and then given the limit again for its next request.
  Connection served(limited.port());
  served.send("GET /whole HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(testsupport::readResponse(served).body, "hello");
  EXPECT_TRUE(served.closedByPeer());

  // Completes the field name begun above, after a wait in which the limited server gave up on
  // three connections.
  patient.send("st: t\r\nConnection: close\r\n\r\n");
  EXPECT_NE(patient.receiveToEnd().find("hello"), std::string::npos);
}

// A new connection waits for its first bytes outside its coroutine: the
// header's limit still counts from the connection's start, not from its
// first bytes. A shorter limit elsewhere marks the time between.
TEST(HttpServerLimits, TheHeaderLimitCountsFromTheConnectionsStartNotItsFirstBytes) {
  Watched watched;
  Router router = testRouter(watched);
  TestServer limited(router, ConnectionLimits{std::chrono::milliseconds(400)});
  TestServer clock(router, ConnectionLimits{std::chrono::milliseconds(200)});

  Connection early(limited.port()), tick(clock.port());
  ASSERT_TRUE(tick.closedByPeer());
  Connection late(limited.port());
  early.send("GET /whole HTTP/1.1\r\nHo");
  late.send("GET /whole HTTP/1.1\r\nHo");
  EXPECT_TRUE(early.closedByPeer());
  late.setTimeout(std::chrono::milliseconds(0));
  EXPECT_FALSE(late.closedByPeer()) << "the caller that came 200 ms later is given its own 400 ms";
  late.setTimeout(testsupport::waitLimit);
  EXPECT_TRUE(late.closedByPeer());
}

// A body's limit counts from the handler's first read: a body that stops
// coming, or comes a byte at a time, fails that read and ends its connection.
TEST(HttpServerLimits, ABodySlowerThanTheBodyLimitFailsItsReadAndIsDisconnected) {
  Watched watched;
  Router router = testRouter(watched);
  TestServer limited(router, ConnectionLimits{{}, std::chrono::milliseconds(300)});
  TestServer unlimited(router);
  const std::string expected = "error: request body not whole within 300 ms";

  Connection stalled(limited.port());
  stalled.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  std::string answer = stalled.receiveToEnd();
  EXPECT_NE(answer.find(expected), std::string::npos) << answer;
  EXPECT_FALSE(stalled.timedOut());

  Connection trickled(limited.port()), patient(unlimited.port());
  trickled.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  patient.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 20; ++i) {
    trickled.send(testsupport::chunk("x"));
    patient.send(testsupport::chunk("x"));
    (void)trickled.answeredWithin(std::chrono::milliseconds(50));
  }
  trickled.send("0\r\n\r\n");
  patient.send("0\r\n\r\n");
  answer = trickled.receiveToEnd();
  EXPECT_NE(answer.find(expected), std::string::npos) << answer;
  EXPECT_NE(testsupport::readResponse(patient).body.find("[" + std::string(20, 'x') + "]"), std::string::npos);
}

TEST(HttpServerHeaders, RepeatedHeadersMatchAFreshServersResponses) {
  Router router;
  router.handle("/whole", unflushed);
  router.handle("/lines", twoFlushedLines);
  // The query selects what varies: a field's value, the Connection field or the status. Nothing is
  // written, so the body is empty.
  router.handle("/fields", [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.header().add("X-Query", r.rawQuery);
    if (r.rawQuery == "close") w.header().set("Connection", "close");
    if (r.rawQuery == "teapot") w.writeHeader(418);
    co_return;
  });
  // Neighbours differ in one respect at a time where they can: repeated, another value, HEAD,
  // HTTP/1.0, another status, a close, and then an earlier request again, which must not inherit
  // anything from those between.
  const std::string requests[] = {
      "GET /fields?a HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /fields?a HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /fields?b HTTP/1.1\r\nHost: t\r\n\r\n",
      "HEAD /fields?b HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /fields?b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET /fields?teapot HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /fields?close HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /fields?b HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /whole HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /lines HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  TestServer shared(router);
  for (const std::string& request : requests) {
    // A new server for each request has no earlier header to reuse, so its answer is the
    // reference.
    TestServer fresh(router);
    EXPECT_EQ(withoutDates(responseTo(shared.port(), request)), withoutDates(responseTo(fresh.port(), request)))
        << request;
  }
}

// A header given again carries the date of its own second.
TEST(HttpServerHeaders, RepeatedHeaderCarriesTheCurrentDate) {
  Router router;
  router.handle("/whole", unflushed);
  TestServer server(router);
  Connection c(server.port());
  // Each call uses the same connection and returns the text between the field name and the end of
  // its line.
  auto date = [&] {
    c.send("GET /whole HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string answer = c.receiveUntil("hello");
    std::size_t at = answer.find("\r\nDate: ") + 8;
    return answer.substr(at, answer.find("\r\n", at) - at);
  };
  std::string first = date();
  // Read after the first answer, so the first date is no later than this second. Once the clock
  // shows another second, the next date has to differ.
  std::time_t then = std::time(nullptr);
  ASSERT_TRUE(testsupport::waitUntil([&] { return std::time(nullptr) != then; }, std::chrono::seconds(5)));
  std::string second = date();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), second.size());
}

// A handler that throws costs its own connection only, and the log says
// which connection it was serving.
TEST(HttpServerFailures, AHandlersExceptionIsLoggedWithItsConnection) {
  Router router;
  // The co_return is never reached but makes the lambda a coroutine. Without it the exception
  // would leave the call itself instead of the awaited handler.
  router.handle("/throw", [](ResponseWriter&, Request&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  router.handle("/whole", unflushed);
  TestServer server(router);
  // The descriptor itself is redirected, so the log is caught however it is written, from the
  // server's thread too.
  std::FILE* log = std::tmpfile();
  int savedStderr = dup(STDERR_FILENO);
  dup2(fileno(log), STDERR_FILENO);
  Connection failing(server.port());
  failing.send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
  // Waiting for the close comes before stderr is restored; the line has to be logged by then to
  // land in the file.
  std::string answer = failing.receiveToEnd();
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  // The duplicated descriptor shares its position with the file, which stands at the end after the
  // writes.
  std::rewind(log);
  std::string logged(4096, '\0');
  logged.resize(std::fread(logged.data(), 1, logged.size(), log));
  std::fclose(log);
  EXPECT_NE(logged.find("http: panic serving request: boom on connection from 127.0.0.1:"), std::string::npos)
      << logged;

  Connection other(server.port());
  other.send("GET /whole HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(other.receiveUntil("hello").ends_with("hello"));
}

namespace {

// Exchanges that /park set aside until /resume serves them on, each with
// the rest its query names ("lines" or else "whole"). `parked` is the
// server thread's; the counts are for the test's.
struct Parking {
  struct Parked {
    ParkedExchange exchange;
    Cancel::Registration onClose;
  };
  std::vector<Parked> parked;
  std::atomic<int> count{0};
  std::atomic<int> closed{0};
};

Router parkingRouter(Parking& parking) {
  Router router;
  router.handle("/whole", unflushed);
  router.handle("/lines", twoFlushedLines);
  router.handle("/park", [&parking](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    r.watchClose();
    ParkedExchange exchange;
    if (Error refused = w.park(exchange)) {
      (void)co_await w.write("not parked: " + refused.text());
      co_return;
    }
    auto onClose = exchange.request().cancel.onFire([&parking] { ++parking.closed; });
    parking.parked.push_back({std::move(exchange), std::move(onClose)});
    ++parking.count;
  });
  router.handle("/resume", [&parking](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    std::size_t resumed = parking.parked.size();
    for (auto& [exchange, onClose] : parking.parked) {
      Handler rest = unflushed;
      if (exchange.request().rawQuery == "lines") rest = twoFlushedLines;
      exchange.resume(rest);
    }
    parking.parked.clear();
    (void)co_await w.write("resumed " + std::to_string(resumed));
  });
  return router;
}

class HttpServerParkingTest : public testing::Test {
 protected:
  // The parked connections go on the server's thread, before its context.
  ~HttpServerParkingTest() override {
    server.onItsThread([this] { parking.parked.clear(); });
  }

  // Sends `request`, which /park sets aside, and waits until it has been.
  void sendParked(Connection& c, const std::string& request) {
    int before = parking.count;
    c.send(request);
    ASSERT_TRUE(testsupport::waitUntil([&] { return parking.count > before; })) << request;
  }

  void resumeAll() {
    Connection c(server.port());
    c.send("GET /resume HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_NE(c.receiveToEnd().find("resumed "), std::string::npos);
  }

  Parking parking;
  Router router = parkingRouter(parking);
  TestServer server{router};
};

}  // namespace

// Parked, resumed, and then served as if never parked: the same bytes
// (but the date), and a kept-alive connection carries the next request.
TEST_F(HttpServerParkingTest, AResumedExchangeAnswersAsAnUnparkedOneAndTheConnectionGoesOn) {
  const std::string next = "GET /whole HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string parked;
    std::string direct;
    bool keptAlive;
  } cases[] = {
      {"GET /park?lines HTTP/1.1\r\nHost: t\r\n\r\n", "GET /lines HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"GET /park?whole HTTP/1.1\r\nHost: t\r\n\r\n", "GET /whole HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"HEAD /park?whole HTTP/1.1\r\nHost: t\r\n\r\n", "HEAD /whole HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"POST /park?whole HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", "POST /whole HTTP/1.1\r\nHost: t\r\n\r\n",
       true},
      {"GET /park?whole HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET /whole HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /park?lines HTTP/1.0\r\n\r\n", "GET /lines HTTP/1.0\r\n\r\n", false},
      {"GET /park?whole HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "GET /whole HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& k : cases) {
    Connection direct(server.port());
    direct.send(k.direct + (k.keptAlive ? next : ""));
    std::string expected = direct.receiveToEnd();

    Connection c(server.port());
    sendParked(c, k.parked);
    resumeAll();
    if (k.keptAlive) c.send(next);
    std::string answer = c.receiveToEnd();
    EXPECT_EQ(withoutDates(answer), withoutDates(expected)) << k.parked;
    if (k.keptAlive) {
      EXPECT_TRUE(answer.ends_with("hello")) << answer;
    }
  }
}

// Only a request that ends where the connection's bytes end can be parked:
// a body, or a request behind it, would have to be read while it waits.
TEST_F(HttpServerParkingTest, ARequestWithABodyOrAnotherBehindItIsNotParked) {
  struct Case {
    std::string request;
    std::string refusal;
  } cases[] = {
      {"POST /park HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", "request with a body"},
      {"POST /park HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "request with a body"},
      {"GET /park HTTP/1.1\r\nHost: t\r\n\r\nGET /whole HTTP/1.1\r\nHost: t\r\n\r\n", "request with more behind it"},
  };
  for (const auto& k : cases) {
    Connection c(server.port());
    c.send(k.request + "GET /whole HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    std::string answer = c.receiveToEnd();
    EXPECT_NE(answer.find("not parked: http: " + k.refusal + " cannot be parked"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("hello")) << answer;
  }
  EXPECT_EQ(parking.count, 0);
}

// The close watch a handler asked for goes on while its exchange is parked.
TEST_F(HttpServerParkingTest, ACallerThatClosesWhileParkedFiresItsRequestsCancellation) {
  Connection leaving(server.port()), staying(server.port());
  sendParked(leaving, "GET /park HTTP/1.1\r\nHost: t\r\n\r\n");
  sendParked(staying, "GET /park HTTP/1.1\r\nHost: t\r\n\r\n");
  leaving.close();
  EXPECT_TRUE(testsupport::waitUntil([&] { return parking.closed == 1; }));
  resumeAll();
  EXPECT_TRUE(staying.receiveUntil("hello").ends_with("hello"));
  EXPECT_EQ(parking.closed, 1);
}
