// Connections kept for reuse by a ConnectionPool, against an origin that
// counts the connections it accepts.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "platform/http/client/client.hpp"
#include "tests/support/keep_alive_origin.hpp"
#include "tests/support/scripted_origin.hpp"
#include "tests/support/wait.hpp"

namespace {

namespace asio = boost::asio;
using platform::http::ClientRequest;
using platform::http::ConnectionPool;
using testsupport::KeepAliveOrigin;
using Turn = KeepAliveOrigin::Turn;

const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class PoolTest : public testing::Test {
 protected:
  // GETs of `url` sent all at once through the pool, each read to its end:
  // the bodies, or "error: " and the reason.
  std::vector<std::string> fetchAtOnce(const std::string& url, int n = 1, const std::string& method = "GET") {
    std::vector<std::string> bodies(n);
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(io, fetch(url, bodies[i], method), asio::detached);
    }
    io.run();
    io.restart();
    return bodies;
  }

  asio::awaitable<void> fetch(std::string url, std::string& out, std::string method) {
    ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.pool = &pool;
    auto [response, err] = co_await platform::http::roundTrip(std::move(request));
    if (err) {
      out = "error: " + err.text();
      co_return;
    }
    char buffer[64];
    for (;;) {
      auto [n, readErr] = co_await response.body->read(buffer);
      out.append(buffer, n);
      if (readErr.isEof()) co_return;
      if (readErr) {
        out = "error: " + readErr.text();
        co_return;
      }
    }
  }

  asio::io_context io;
  // Goes before the io_context its sockets belong to.
  ConnectionPool pool{2};
};

TEST_F(PoolTest, AnsweredConnectionsAreReusedAndAtMostTheBoundKept) {
  KeepAliveOrigin origin([](const std::string&, int) { return Turn{ok}; });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fetchAtOnce(origin.url("/")), std::vector<std::string>{"ok"});
  EXPECT_EQ(origin.connections(), 1);
  // Four at once need three more; two of the four are kept afterwards.
  EXPECT_EQ(fetchAtOnce(origin.url("/"), 4), std::vector<std::string>(4, "ok"));
  EXPECT_EQ(origin.connections(), 4);
  EXPECT_EQ(fetchAtOnce(origin.url("/"), 4), std::vector<std::string>(4, "ok"));
  EXPECT_EQ(origin.connections(), 6);
  EXPECT_EQ(origin.requests(), 13);
}

// Whether the connection of a first response carries the second request.
TEST_F(PoolTest, OnlyAConnectionWhoseResponseEndedCleanlyIsReused) {
  struct Case {
    const char* name;
    Turn first;
    std::string body;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"length", {ok}, "ok", true},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}, "ok", true},
      {"no body", {"HTTP/1.1 204 No Content\r\n\r\n"}, "", true},
      {"Connection: close", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", true}, "ok", false},
      {"body up to the close", {"HTTP/1.1 200 OK\r\n\r\nok", true}, "ok", false},
      {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, "ok", false},
      {"bytes after the body", {ok + "HTTP/1.1 200 OK\r\n"}, "ok", false},
      {"bytes after the last chunk", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nXX"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveOrigin origin([&](const std::string&, int number) { return number == 0 ? c.first : Turn{ok}; });
    EXPECT_EQ(fetchAtOnce(origin.url("/")), std::vector<std::string>{c.body});
    EXPECT_EQ(fetchAtOnce(origin.url("/")), std::vector<std::string>{"ok"});
    EXPECT_EQ(origin.connections(), c.reused ? 1 : 2);
  }
}

TEST_F(PoolTest, AConnectionTheOriginClosedIsDroppedAndTheRequestGoesOnANewOne) {
  KeepAliveOrigin origin([](const std::string&, int number) { return Turn{ok, number == 0}; });
  EXPECT_EQ(fetchAtOnce(origin.url("/")), std::vector<std::string>{"ok"});
  ASSERT_TRUE(testsupport::waitUntil([&] { return origin.closed() == 1; }));
  EXPECT_EQ(fetchAtOnce(origin.url("/")), std::vector<std::string>{"ok"});
  EXPECT_EQ(origin.connections(), 2);
  EXPECT_EQ(origin.requests(), 2);
}

TEST_F(PoolTest, ARequestThatWentOutIsSentTwiceOnlyWhenItIsAGet) {
  // The second request reaches the origin, which closes without answering.
  // A POST it may have acted on is not sent again; a GET goes once more, on
  // a new connection.
  KeepAliveOrigin origin([](const std::string&, int number) { return number == 1 ? Turn{"", true} : Turn{ok}; });
  EXPECT_EQ(fetchAtOnce(origin.url("/")), std::vector<std::string>{"ok"});
  auto failed = fetchAtOnce(origin.url("/"), 1, "POST");
  EXPECT_TRUE(failed[0].starts_with("error: ")) << failed[0];
  EXPECT_EQ(origin.requests(), 2);
  EXPECT_EQ(fetchAtOnce(origin.url("/")), std::vector<std::string>{"ok"});
  EXPECT_EQ(origin.connections(), 2);

  KeepAliveOrigin forGet([](const std::string&, int number) { return number == 1 ? Turn{"", true} : Turn{ok}; });
  EXPECT_EQ(fetchAtOnce(forGet.url("/")), std::vector<std::string>{"ok"});
  EXPECT_EQ(fetchAtOnce(forGet.url("/")), std::vector<std::string>{"ok"});
  EXPECT_EQ(forGet.requests(), 3);
  EXPECT_EQ(forGet.connections(), 2);
}

}  // namespace
