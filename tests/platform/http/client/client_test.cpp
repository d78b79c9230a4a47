/*
 * Drives an HTTP client against a scripted origin on loopback and compares both ends of each
 * exchange: what the caller gets back, and the bytes the origin recorded. A typical test registers
 * replies with Origin::on, runs a coroutine through fixture::run, and has readAll drain the
 * response into a Fetched. Two entry points are covered: get, which follows redirects and puts the
 * URL in front of its errors, and roundTrip, which performs one exchange and reports errors bare.
 * Further tests cover cancellation, streams sharing a thread, proxy choice from the environment,
 * receive stamps and string quoting.
 */
#include "platform/http/client/client.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <zlib.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "platform/core/quote.hpp"
#include "platform/io/receive_stamp.hpp"
#include "tests/support/field_orders.hpp"
#include "tests/support/large_field.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/scripted_origin.hpp"
#include "tests/support/wait.hpp"

namespace {

namespace asio = boost::asio;
using fixture::Origin;
using fixture::Reply;
using fixture::responseText;
using platform::Cancel;
using platform::Error;
using testsupport::chunk;
using testsupport::gzip;
using namespace platform::http;

// The outcome of one exchange, flattened so that tests can compare plain values. When error is set
// the other members keep their defaults, because readAll returns before copying anything. When a
// body read fails, the bytes read before the failure stay in body.
struct Fetched {
  int status = 0;
  platform::HeaderSet header;
  std::int64_t contentLength = 0;
  std::string body;
  std::string error;      // of the send
  std::string readError;  // of the body read that ended it; "EOF" at a clean end
};

// Reads the whole response; `afterRead` sees the body after each read.
asio::awaitable<Fetched> readAll(std::pair<ClientResponse, Error> result,
                                 std::function<void(const std::string&)> afterRead = {}) {
  Fetched out;
  // The bindings refer into the by-value parameter, which lives in this coroutine's frame. The
  // response and its body therefore stay alive across each suspension below.
  auto& [response, error] = result;
  out.error = error.text();
  if (error) co_return out;
  out.status = response.status;
  out.header = response.header;
  out.contentLength = response.contentLength;
  char buffer[7];  // small on purpose: bodies cross many reads
  for (;;) {
    // A read may deliver bytes together with its error, so they are appended before the error is
    // looked at. "hello world" is 11 bytes and the buffer holds 7, so it needs at least two reads.
    auto [n, readError] = co_await response.body->read(buffer);
    out.body.append(buffer, n);
    // The hook gets the whole body so far, not the latest piece, and is skipped for the read that
    // ends the body.
    if (afterRead && !readError) afterRead(out.body);
    if (readError) {
      out.readError = readError.text();
      co_return out;
    }
  }
}

// One exchange with no redirects followed. The request refers to its body and pool by pointer, so
// both have to outlive the run of this coroutine.
asio::awaitable<Fetched> send(ClientRequest request) {
  co_return co_await readAll(co_await roundTrip(std::move(request)));
}

// The URL is taken by value so that it lives in the frame while get is suspended. The default
// Cancel is one that nobody fires.
asio::awaitable<Fetched> fetch(std::string url, Cancel cancel = Cancel()) {
  co_return co_await readAll(co_await get(url, cancel));
}

// One scripted answer: the pieces the origin writes in turn, the body the client must decode from
// them, and the text of the error that ends the reading.
struct BodyCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string body;
  std::string readError;
};

// Runs each way a body can be delimited or coded through the same fetch. Whatever ends the body,
// get itself succeeds with status 200, because the header was good; truncation and corruption
// surface from the body reads.
TEST(HttpClientGet, FramingOfTheResponseBody) {
  std::string zipped = gzip("data: compressed\n\n");
  // Long matches, cut inside the compressed data: the decoder still holds
  // decoded bytes after it has taken the last input byte.
  std::string repeated = gzip(std::string(1000, 'x'));
  // A gzip stream ends in 8 bytes of checksum and length, so dropping 9 also takes the last byte
  // of the compressed data. The "gzip cut short" case below drops 6, which cuts only into that
  // trailer: all the text decodes, yet the end is still reported as unexpected.
  repeated.resize(repeated.size() - 9);
  // How an early close is judged depends on the framing. With no length given, the close is the
  // clean end. With Content-Length: 20 and 9 bytes sent, or with chunks but no final zero chunk,
  // the same close is an unexpected EOF.
  std::vector<BodyCase> cases = {
      {"length", {responseText("200 OK", "Content-Length: 11\r\n"), "hello ", "world"}, "hello world", "EOF"},
      {"chunked",
       {responseText("200 OK", "Transfer-Encoding: chunked\r\n"), "5;ext=1\r\nhello\r\n", "6\r\n",
        " world\r\n0\r\n\r\n"},
       "hello world",
       "EOF"},
      {"chunked with trailer",
       {responseText("200 OK", "Transfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\nX: y\r\n\r\n")},
       "abc",
       "EOF"},
      {"until close", {responseText("200 OK", ""), "no length ", "here"}, "no length here", "EOF"},
      {"empty", {responseText("200 OK", "Content-Length: 0\r\n")}, "", "EOF"},
      {"length cut short",
       {responseText("200 OK", "Content-Length: 20\r\n", "only this")},
       "only this",
       "unexpected EOF"},
      {"chunked cut short",
       {responseText("200 OK", "Transfer-Encoding: chunked\r\n", "8\r\ndata:par\r\n")},
       "data:par",
       "unexpected EOF"},
      {"chunked garbage",
       {responseText("200 OK", "Transfer-Encoding: chunked\r\n", "zz\r\n")},
       "",
       "malformed chunked encoding"},
      {"gzip",
       {responseText("200 OK", "Content-Encoding: GZIP\r\nContent-Length: " + std::to_string(zipped.size()) + "\r\n",
                     zipped)},
       "data: compressed\n\n",
       "EOF"},
      {"gzip cut short",
       {responseText("200 OK", "Content-Encoding: gzip\r\n", zipped.substr(0, zipped.size() - 6))},
       "data: compressed\n\n",
       "unexpected EOF"},
      {"gzip of long matches cut short",
       {responseText("200 OK", "Content-Encoding: gzip\r\n", repeated)},
       fixture::gunzippedPrefix(repeated),
       "unexpected EOF"},
      {"gzip corrupt",
       {responseText("200 OK", "Content-Encoding: gzip\r\n", "this is not gzip")},
       "",
       "gzip: incorrect header check"},
      {"interim answer skipped",
       {"HTTP/1.1 100 Continue\r\n\r\n", responseText("200 OK", "Content-Length: 2\r\n", "ok")},
       "ok",
       "EOF"},
  };
  Origin origin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is scripted anew for each case, so a later registration has to take the place
    // of the earlier one.
    origin.on("/body", Reply{c.pieces});
    Fetched got = fixture::run(fetch(origin.url("/body")));
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.readError, c.readError);
    // The client undoes the chunking itself, so the field that announced it must not reach the
    // caller, who would otherwise take the body for still chunked.
    EXPECT_FALSE(got.header.has("Transfer-Encoding"));
  }
}

// Pins the request byte for byte: the query is sent, the fragment after # is not, and the Host
// field carries the port.
TEST(HttpClientGet, RequestCarriesHostAgentAndGzipOffer) {
  Origin origin;
  origin.on("/stream", Reply{{responseText("200 OK", "Content-Length: 0\r\n")}});
  fixture::run(fetch(origin.url("/stream?x=1#frag")));
  // The origin's record is compared as a whole, so the test first waits until the origin has seen
  // the client close the connection.
  ASSERT_TRUE(testsupport::waitUntil([&] { return origin.closedByClient() == 1; }));
  std::string expected = "GET /stream?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                         "\r\nUser-Agent: grip-rig/1.0\r\nAccept-Encoding: gzip\r\n\r\n";
  EXPECT_EQ(origin.received().at(0), expected);
}

// The length field counted the compressed bytes and says nothing about the three decoded ones.
// Both coding fields are therefore dropped and contentLength becomes -1, meaning unknown.
TEST(HttpClientGet, GzipResponseLosesItsCodingFields) {
  Origin origin;
  std::string zipped = gzip("abc");
  origin.on(
      "/z",
      Reply{{responseText(
          "200 OK", "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(zipped.size()) + "\r\n", zipped)}});
  Fetched got = fixture::run(fetch(origin.url("/z")));
  EXPECT_EQ(got.body, "abc");
  EXPECT_FALSE(got.header.has("Content-Encoding"));
  EXPECT_FALSE(got.header.has("Content-Length"));
  EXPECT_EQ(got.contentLength, -1);
}

TEST(HttpClientGet, StatusesOtherThanRedirectsComeBackAsTheyAre) {
  Origin origin;
  // The true flag keeps the connection open after the reply. A 204 has no body by definition, so
  // the read must report EOF at once instead of waiting for a close that does not come.
  origin.on("/none", Reply{{responseText("204 No Content", "")}, true});
  origin.on("/missing", Reply{{responseText("404 Not Found", "Content-Length: 9\r\n", "not found")}});
  Fetched noContent = fixture::run(fetch(origin.url("/none")));
  EXPECT_EQ(noContent.status, 204);
  EXPECT_EQ(noContent.body, "");
  EXPECT_EQ(noContent.readError, "EOF");
  Fetched missing = fixture::run(fetch(origin.url("/missing")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found");
}

// Covers three forms of Location: an absolute path, a path relative to the current one, and a full
// URL. Three redirects and the final answer make the four requests counted at the end.
TEST(HttpClientGet, FollowsRedirectsWithRelativeTargets) {
  Origin origin;
  origin.on("/a", Reply{{responseText("301 Moved Permanently", "Location: /b/c\r\nContent-Length: 0\r\n")}});
  origin.on("/b/c", Reply{{responseText("302 Found", "Location: d?q=1\r\nContent-Length: 0\r\n")}});
  // The relative target d?q=1 came from /b/c, so it replaces the last segment and gives /b/d?q=1.
  // The origin is scripted for a path including its query.
  origin.on("/b/d?q=1", Reply{{responseText("307 Temporary Redirect", "Location: " + origin.url("/e") + "\r\n\r\n")}});
  origin.on("/e", Reply{{responseText("200 OK", "Content-Length: 4\r\n", "here")}});
  Fetched got = fixture::run(fetch(origin.url("/a")));
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "here");
  EXPECT_EQ(origin.received().size(), 4u);
}

// The first request and nine followed redirects make ten requests. The tenth answer redirects as
// well and is not followed, so the origin must not see an eleventh.
TEST(HttpClientGet, TenthRedirectInARowStops) {
  Origin origin;
  origin.on("/loop", Reply{{responseText("308 Permanent Redirect", "Location: /loop\r\nContent-Length: 0\r\n")}});
  Fetched got = fixture::run(fetch(origin.url("/loop")));
  EXPECT_EQ(got.error, "Get \"" + origin.url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(origin.received().size(), 10u);
}

// These URLs fail before any dialing, so the messages start with parse and lack the Get prefix of
// later failures. In ::1 without brackets the host ends at the first colon, which leaves ::1:7000
// to be read as the port.
TEST(HttpClientGet, UnusableUrlsFailToParse) {
  struct Case {
    std::string url;
    std::string error;
  };
  std::vector<Case> cases = {
      {"http://::1:7000/stream", "parse \"http://::1:7000/stream\": invalid port \"::1:7000\" after host"},
      {"http://localhost:-1/stream", "parse \"http://localhost:-1/stream\": invalid port \":-1\" after host"},
      {"http://:7000/stream", "parse \"http://:7000/stream\": empty host"},
  };
  for (const auto& c : cases) {
    Fetched got = fixture::run(fetch(c.url));
    EXPECT_EQ(got.error, c.error);
  }
  // Just the start of this message is pinned, leaving the wording of the reason open.
  Fetched spaced = fixture::run(fetch("http://local host/"));
  EXPECT_TRUE(spaced.error.starts_with("parse \"http://local host/\": ")) << spaced.error;
}

TEST(HttpClientGet, NetworkFailuresNameTheAddress) {
  unsigned short port;
  {
    // Opened to be given a port and closed again at the end of the block, so that nothing is
    // listening there when the client dials it.
    Origin closed;
    port = closed.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stream";
  Fetched refused = fixture::run(fetch(url));
  EXPECT_EQ(refused.error,
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  // A name is looked up, and each address tried names the port.
  std::string namedUrl = "http://localhost:" + std::to_string(port) + "/stream";
  Fetched named = fixture::run(fetch(namedUrl));
  // The name may resolve to an IPv4 or an IPv6 address, or to both, so the test checks what comes
  // before and after the address and not the address itself.
  EXPECT_TRUE(named.error.starts_with("Get \"" + namedUrl + "\": dial tcp ")) << named.error;
  EXPECT_NE(named.error.find(":" + std::to_string(port) + ": connect: connection refused"), std::string::npos)
      << named.error;
  // 70000 is a well-formed number, so the URL parses. It exceeds the largest port, 65535, and is
  // turned down at the dialing stage, hence the Get prefix here.
  Fetched badPort = fixture::run(fetch("http://127.0.0.1:70000/"));
  EXPECT_EQ(badPort.error, "Get \"http://127.0.0.1:70000/\": dial tcp: address 127.0.0.1:70000: invalid port");
  Fetched scheme = fixture::run(fetch("https://127.0.0.1/"));
  EXPECT_EQ(scheme.error, "Get \"https://127.0.0.1/\": unsupported protocol scheme \"https\"");
}

// Fetches `url` and fires `cancel` once `ready` holds, looked at every few
// milliseconds while the fetch lasts (at most a minute).
asio::awaitable<Fetched> fetchFiringWhen(std::string url, Cancel cancel, std::function<bool()> ready) {
  // The watcher runs detached and may wake after this coroutine has returned, so the flag is
  // shared on the heap and not kept in this frame.
  auto done = std::make_shared<bool>(false);
  // Everything is passed as a parameter and nothing captured. Parameters are kept in the
  // coroutine's own frame, while captures would live in this local lambda object, which can be
  // gone when the watcher resumes.
  auto watch = [](Cancel cancel, std::function<bool()> ready, std::shared_ptr<bool> done) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // 30,000 looks with 2 ms between them make the minute. The flag lets the watcher stop at its
    // next look once the fetch is over, so it does not hold up the run.
    for (int i = 0; i < 30'000 && !*done; ++i) {
      if (ready()) {
        cancel.fire();
        co_return;
      }
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(fixture::tuple);
    }
  };
  // The watcher gets its own copy of cancel while the fetch below uses another; firing one has to
  // end the other's waits. Both run on the same executor, so the watcher gets its turns while the
  // fetch is suspended.
  asio::co_spawn(co_await asio::this_coro::executor, watch(cancel, std::move(ready), done), asio::detached);
  Fetched fetched = co_await fetch(url, cancel);
  *done = true;
  co_return fetched;
}

// Fetches `url` and fires `cancel` once the body read so far is `body`.
asio::awaitable<Fetched> fetchFiringAfter(std::string url, Cancel cancel, std::string body) {
  // The lambda is mutable so that its captured copy can be fired. The comparison is for equality,
  // so the awaited body must be exactly what has accumulated after some read: "abcd" fits in one
  // read of the 7-byte buffer.
  auto fire = [cancel, body](const std::string& read) mutable {
    if (read == body) cancel.fire();
  };
  co_return co_await readAll(co_await get(url, cancel), fire);
}

TEST(HttpClientGet, CancellationAbortsEveryWait) {
  Origin origin;
  // No pieces and an open connection: the origin takes the request and never answers, which leaves
  // the client waiting for a header.
  origin.on("/silent", Reply{{}, true});
  origin.on("/stalled", Reply{{responseText("200 OK", "Transfer-Encoding: chunked\r\n", "4\r\nabcd\r\n")}, true});

  // Fired before the fetch starts, so the error must come without any wait. This fetch is not
  // among the connections counted at the end.
  Cancel early;
  early.fire();
  EXPECT_EQ(fixture::run(fetch(origin.url("/silent"), early)).error,
            "Get \"" + origin.url("/silent") + "\": context canceled");

  // Fired once the origin has the whole request: the client waits for the header.
  std::size_t earlier = origin.received().size();
  // Holds once a request beyond those already recorded has come with the blank line that ends its
  // header. Without the count, an earlier request for the same path could satisfy it too soon.
  auto requested = [&] {
    auto received = origin.received();
    return received.size() > earlier && received.back().find("\r\n\r\n") != std::string::npos;
  };
  Fetched header = fixture::run(fetchFiringWhen(origin.url("/silent"), Cancel(), requested));
  EXPECT_EQ(header.error, "Get \"" + origin.url("/silent") + "\": context canceled");

  // Fired once the first chunk has been read: the client waits for the next.
  Fetched body = fixture::run(fetchFiringAfter(origin.url("/stalled"), Cancel(), "abcd"));
  // The header had arrived, so get succeeded; the cancellation shows up as the error of the body
  // read, without the Get prefix.
  EXPECT_EQ(body.error, "");
  EXPECT_EQ(body.body, "abcd");
  EXPECT_EQ(body.readError, "context canceled");
  // The two exchanges canceled while waiting must each close their connection, not merely return
  // an error to the caller.
  EXPECT_TRUE(testsupport::waitUntil([&] { return origin.closedByClient() == 2; }));
}

// Reads the body of `url` through `shared`, once `ready` holds (looked at
// every few milliseconds, for at most a minute).
asio::awaitable<void> readThrough(std::string url, std::function<bool()> ready, std::span<char> shared,
                                  std::string& body) {
  auto [response, error] = co_await get(url, Cancel());
  // A failed get leaves the body empty, which the caller's comparison then reports.
  if (error) co_return;
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (int i = 0; i < 30'000 && !ready(); ++i) {
    wait.expires_after(std::chrono::milliseconds(2));
    co_await wait.async_wait(fixture::tuple);
  }
  for (;;) {
    auto [n, readError] = co_await response.body->read(shared);
    // There is no suspension between the end of the read and this copy, so on a single thread no
    // other stream can write into the shared buffer in between. An await placed here would break
    // that.
    body.append(shared.data(), n);
    if (readError) co_return;
  }
}

// Responses read on one thread may all be lent one buffer: a read fills it only
// as it completes, so no stream finds another's bytes there. The reads start
// together once the origin has written every response whole, when a read that took them
// at once, before completing, would let the next stream overwrite them.
TEST(HttpClientGet, ReadsOnOneThreadCanShareABuffer) {
  Origin origin;
  constexpr int streams = 30;
  std::vector<std::string> expected;
  for (int i = 0; i < streams; ++i) {
    std::string tag = std::to_string(i);
    std::string first = "first " + tag + ";", second = "second " + tag + ";";
    // Streams take these by i % 3, ten of each kind: ended by close, chunked, and gzip. The gzip
    // body is two complete gzip streams back to back, so the decoder has to carry on past the end
    // of the first.
    std::vector<std::vector<std::string>> kinds = {
        {responseText("200 OK", ""), first, second},
        {responseText("200 OK", "Transfer-Encoding: chunked\r\n"), chunk(first), chunk(second) + "0\r\n\r\n"},
        {responseText("200 OK", "Content-Encoding: gzip\r\n"), gzip(first), gzip(second)},
    };
    origin.on("/s" + tag, Reply{kinds[i % 3]});
    expected.push_back(first + second);
  }
  asio::io_context io;
  std::array<char, 64> shared;
  std::vector<std::string> bodies(streams);
  // Holds back all the reads until the last response is written, so that they compete for the
  // buffer with their data already there.
  auto allAnswered = [&] { return origin.answered() == streams; };
  for (int i = 0; i < streams; ++i) {
    // Each coroutine keeps a reference to its element of bodies, which was sized beforehand and
    // must not be resized while they run.
    asio::co_spawn(io, readThrough(origin.url("/s" + std::to_string(i)), allAnswered, shared, bodies[i]),
                   asio::detached);
  }
  io.run();
  EXPECT_EQ(bodies, expected);
}

// A body whose bytes are all there is read without waiting, but not to the
// end in one go: the other streams of its thread get their turns meanwhile.
// The small body, started second, ends first.
TEST(HttpClientGet, ABodyThatIsAllThereLetsTheThreadsOtherStreamsGoFirst) {
  Origin origin;
  // With the 256-byte buffer below, 32 KiB takes at least 128 reads, plenty of chances for the
  // other stream to get its turn.
  origin.on("/big", Reply{{responseText("200 OK", ""), std::string(32 * 1024, 'b')}});
  origin.on("/small", Reply{{responseText("200 OK", ""), "small"}});
  asio::io_context io;
  std::vector<std::string> ended;
  // Its frame refers to the response and, through the lambda, to ended, so all three must outlive
  // the read. The lambda is a named local for that reason.
  auto readToEnd = [&](ClientResponse& response, const char* name) -> asio::awaitable<void> {
    std::array<char, 256> buffer;
    while (!(co_await response.body->read(buffer)).error) {}
    ended.push_back(name);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [big, bigError] = co_await get(origin.url("/big"), Cancel());
        auto [small, smallError] = co_await get(origin.url("/small"), Cancel());
        // If either fetch fails, ended stays empty and the comparison after the run fails.
        if (bigError || smallError) co_return;
        asio::steady_timer wait(co_await asio::this_coro::executor);
        for (int i = 0; i < 30'000 && origin.answered() < 2; ++i) {
          wait.expires_after(std::chrono::milliseconds(2));
          co_await wait.async_wait(fixture::tuple);
        }
        // Both ready at once, the big one first.
        asio::co_spawn(io, readToEnd(big, "big"), asio::detached);
        // Both readers refer to responses in this coroutine's frame. The loop that follows keeps
        // the frame alive until both have ended, and posts to io on each round so that they can
        // run.
        asio::co_spawn(io, readToEnd(small, "small"), asio::detached);
        while (ended.size() < 2) co_await asio::post(io, asio::use_awaitable);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(ended, (std::vector<std::string>{"small", "big"}));
}

TEST(HttpClientGet, ProxyFromTheEnvironment) {
  Origin proxy;
  proxy.on("/via", Reply{{responseText("200 OK", "Content-Length: 7\r\n", "proxied")}});
  // The proxy is given as host and port without a scheme, and must be accepted that way.
  setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  unsetenv("NO_PROXY");

  Fetched via = fixture::run(fetch("http://origin.test:8000/via"));
  EXPECT_EQ(via.body, "proxied");
  ASSERT_EQ(proxy.received().size(), 1u);
  // A proxy is sent the full URL in the request line, with the Host field still naming the target.
  // The host name is never looked up here, as the connection goes to the proxy.
  EXPECT_TRUE(proxy.received()[0].starts_with("GET http://origin.test:8000/via HTTP/1.1\r\nHost: origin.test:8000\r\n"))
      << proxy.received()[0];

  struct Case {
    std::string url;
    bool proxied;
  };
  std::vector<Case> cases = {
      {"http://origin.test/", true},     {"http://skipped.test/", false},  {"http://a.skipped.test:80/", false},
      {"http://notskipped.test/", true}, {"http://sub.only.test/", false}, {"http://only.test/", true},
      {"http://port.test:8080/", false}, {"http://port.test:8081/", true}, {"http://10.1.2.3/", false},
      {"http://11.1.2.3/", true},        {"http://[2001:db8::1]/", false}, {"http://LOCALHOST:7000/", false},
      {"http://127.0.0.2:1/", false},    {"http://[::1]:7000/", false},
  };
  // The spacing is uneven on purpose: blanks around an entry must not count as part of it.
  setenv("NO_PROXY", "skipped.test, .only.test,port.test:8080, 10.0.0.0/8,[2001:db8::1]", 1);
  for (const auto& c : cases) EXPECT_EQ(usesProxy(c.url), c.proxied) << c.url;
  // The environment belongs to the whole process, so the settings are removed for the tests that
  // run after this one.
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
}

// A request body handed out in fixed pieces.
class PiecesBody : public platform::Body {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Hands out one whole piece per call, so the caller's buffer has to be at least as long as the
  // longest piece. After the last piece it reports EOF with no bytes, and goes on doing so if
  // called again.
  asio::awaitable<platform::ReadResult> read(std::span<char> buffer) override {
    if (next_ == pieces_.size()) co_return platform::ReadResult{0, Error::eof()};
    const std::string& piece = pieces_[next_++];
    std::copy(piece.begin(), piece.end(), buffer.begin());
    co_return platform::ReadResult{piece.size(), Error()};
  }

 private:
  std::vector<std::string> pieces_;
  // Never rewound: a body can be sent once, and each request needs a fresh one.
  std::size_t next_ = 0;
};

// The framing follows contentLength and body: -1 gives chunks, one per piece read; 5 gives a
// Content-Length and the bare bytes. Without a body, POST still states a length of 0 while GET
// states none.
TEST(HttpClientRoundTrip, SendsTheRequestAsBuilt) {
  struct Case {
    const char* name;
    std::string method;
    std::int64_t contentLength;
    std::vector<std::string> pieces;
    std::string expectedTail;  // the request after the Host and User-Agent lines
  };
  std::vector<Case> cases = {
      {"chunked",
       "POST",
       -1,
       {"ab", "cde"},
       "X-Tag: one\r\nX-Tag: two\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"},
      {"length", "PUT", 5, {"ab", "cde"}, "X-Tag: one\r\nX-Tag: two\r\nContent-Length: 5\r\n\r\nabcde"},
      {"no body", "POST", 0, {}, "X-Tag: one\r\nX-Tag: two\r\nContent-Length: 0\r\n\r\n"},
      {"no body get", "GET", 0, {}, "X-Tag: one\r\nX-Tag: two\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new origin for each case, so that the first recorded request and the single closed
    // connection belong to this case.
    Origin origin;
    origin.on("/foo", Reply{{responseText("200 OK", "Content-Length: 2\r\n", "ok")}});
    PiecesBody body(c.pieces);
    ClientRequest request;
    request.method = c.method;
    request.url = origin.url("/foo");
    // Changes the Host field alone; the connection still goes to the address in the URL.
    request.host = "caller.example";
    request.header.add("X-Tag", "one");
    request.header.add("X-Tag", "two");
    // The caller's own value stands in place of the client's gzip offer. It precedes X-Tag in the
    // expected text although it was added later, as the fields do not go out in the order of
    // adding.
    request.header.add("Accept-Encoding", "identity");
    // Contradicts the real length on purpose. The client must drop it and write its own framing,
    // or the origin would see two lengths, or a length beside chunks.
    request.header.add("Content-Length", "999");
    request.body = c.pieces.empty() ? nullptr : &body;
    request.contentLength = c.contentLength;
    Fetched got = fixture::run(send(std::move(request)));
    EXPECT_EQ(got.body, "ok");
    ASSERT_TRUE(testsupport::waitUntil([&] { return origin.closedByClient() == 1; }));
    EXPECT_EQ(origin.received().at(0), c.method +
                                           " /foo HTTP/1.1\r\nHost: caller.example\r\nUser-Agent: grip-rig/1.0\r\n" +
                                           "Accept-Encoding: identity\r\n" + c.expectedTail);
  }
}

TEST(HttpClientRoundTrip, RefusesRequestsThatWouldNotGoOutAsBuilt) {
  struct Case {
    const char* name;
    std::function<void(ClientRequest&)> spoil;
    std::string error;
  };
  // Declared outside the table because the last case's lambda stores its address in the request,
  // which is used after the lambda has returned.
  PiecesBody shortBody({"ab"});
  std::vector<Case> cases = {
      {"field value", [](ClientRequest& r) { r.header.add("X-Evil", "a\r\nInjected: yes"); },
       "invalid header field value for \"X-Evil\""},
      {"field name", [](ClientRequest& r) { r.header.add("Bad Name", "x"); }, "invalid header field name \"Bad Name\""},
      {"method", [](ClientRequest& r) { r.method = "GET /x HTTP/1.1\r\n"; },
       "invalid method \"GET /x HTTP/1.1\\r\\n\""},
      {"host", [](ClientRequest& r) { r.host = "a\r\nb"; }, "invalid Host value \"a\\r\\nb\""},
      {"short body",
       [&](ClientRequest& r) {
         r.method = "POST";
         r.body = &shortBody;
         r.contentLength = 5;
       },
       "request body ended after 2 of its 5 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Origin origin;
    origin.on("/foo", Reply{{responseText("200 OK", "Content-Length: 0\r\n")}});
    ClientRequest request;
    request.url = origin.url("/foo");
    c.spoil(request);
    EXPECT_EQ(fixture::run(send(std::move(request))).error, c.error);
    // The other cases are refused before anything is sent. A short body shows itself only while it
    // is being sent, by which time the origin may already hold part of the request.
    if (std::string(c.name) != "short body") {
      EXPECT_TRUE(origin.received().empty());
    }
  }
}

TEST(HttpClientRoundTrip, NoRedirectsAndGzipLeftAloneWhenAskedForARange) {
  Origin origin;
  origin.on("/r", Reply{{responseText("302 Found", "Location: /elsewhere\r\nContent-Length: 0\r\n")}});
  ClientRequest request;
  request.url = origin.url("/r");
  // A range counts bytes of the content as sent, so offering gzip could bring back a slice of
  // compressed data. The client therefore leaves out Accept-Encoding for such a request.
  request.header.add("Range", "bytes=0-1");
  Fetched got = fixture::run(send(std::move(request)));
  EXPECT_EQ(got.status, 302);
  EXPECT_EQ(origin.received().size(), 1u);
  EXPECT_EQ(origin.received()[0].find("Accept-Encoding"), std::string::npos);
}

// A field the client cannot take ends that exchange with an error naming it
// and the limit: the generic parser's field container threw from inside the
// read, past every caller, and ended the process.
TEST(HttpClient, AFieldOverItsLimitIsAnErrorOfItsExchange) {
  Origin origin;
  // A field exactly at the limit must still pass, with its value intact; the sizes further down
  // have to fail.
  origin.on("/at-limit", Reply{{testsupport::responseWithLargeField(testsupport::kFieldLimit)}});
  Fetched fine = fixture::run(fetch(origin.url("/at-limit")));
  EXPECT_EQ(fine.error, "");
  EXPECT_EQ(fine.header.get("X-Large").size(), testsupport::kFieldLimit);
  EXPECT_EQ(fine.body, "ok\n");

  for (std::size_t size : testsupport::kLargeFieldSizes) {
    SCOPED_TRACE(size);
    std::string path = "/large-" + std::to_string(size);
    origin.on(path, Reply{{testsupport::responseWithLargeField(size)}});
    // Two limits apply, one on a single field and one on the whole header. A field big enough to
    // break the header's limit is reported as that, without naming the field.
    std::string expected = testsupport::overHeaderLimit(size)
                               ? "malformed HTTP response: header longer than 1048576 bytes"
                               : "malformed HTTP response: header field \"X-Large\" of " + std::to_string(size) +
                                     " bytes is longer than the limit of 65533";
    // As the load client opens a stream.
    EXPECT_EQ(fixture::run(fetch(origin.url(path))).error, "Get \"" + origin.url(path) + "\": " + expected);
    // As the rig publishes and the relay and the intermediary send on a
    // caller's request: a single exchange, pooled or not.
    ConnectionPool pool(4);
    for (ConnectionPool* using_ : {static_cast<ConnectionPool*>(nullptr), &pool}) {
      // Built inside the loop since each body can be read just once, and the same request is made
      // first without a pool and then with one.
      PiecesBody body({"{}"});
      ClientRequest request;
      request.method = "POST";
      request.url = origin.url(path);
      request.body = &body;
      request.contentLength = 2;
      request.pool = using_;
      EXPECT_EQ(fixture::run(send(std::move(request))).error, expected);
    }
  }
  // A name over the limit, too.
  origin.on("/long-name",
            Reply{{"HTTP/1.1 200 OK\r\n" + std::string(70000, 'n') + ": v\r\nContent-Length: 0\r\n\r\n"}});
  EXPECT_NE(
      fixture::run(fetch(origin.url("/long-name"))).error.find("of 70000 bytes is longer than the limit of 65533"),
      std::string::npos);
}

// However many fields come in whatever order, the response's header set
// holds them by name, each name's values in the order they came.
TEST(HttpClient, ResponseFieldsAreHeldByNameInTheOrderTheyCame) {
  Origin origin;
  for (const auto& order : testsupport::fieldOrders()) {
    SCOPED_TRACE(order.name);
    // The extra line goes both into the response and into the expected rendering, so the two sides
    // compare in full.
    std::string lines = order.lines + "Content-Length: 0\r\n";
    origin.on("/fields", Reply{{"HTTP/1.1 200 OK\r\n" + lines + "\r\n"}});
    Fetched fetched = fixture::run(fetch(origin.url("/fields")));
    EXPECT_EQ(fetched.error, "");
    EXPECT_EQ(platform::render(fetched.header), testsupport::renderedFields(lines));
  }
}

// Uses the realtime clock because the receive stamps are taken from it, so that the two can be
// compared directly as nanoseconds. The seconds are widened to 64 bits before they are multiplied.
std::int64_t realtimeNanos() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// A response read through, and what the first body read that took bytes said
// of their arrival.
struct StampedFetch {
  Fetched fetched;
  bool kernel = false;          // that read came with the kernel's receive stamp
  bool inRequestsTime = false;  // which lies between the request's start and that read's end
};

asio::awaitable<StampedFetch> fetchStamped(std::string url) {
  StampedFetch out;
  // Taken before the connection is made, as the lower bound for any stamp of this exchange.
  std::int64_t start = realtimeNanos();
  auto [response, error] = co_await get(url, Cancel());
  out.fetched.error = error.text();
  if (error) co_return out;
  out.fetched.status = response.status;
  bool first = true;
  char buffer[7];
  for (;;) {
    // The stamp outlasts the read that set it. Clearing the flag before each read means that, if
    // it is set afterwards, this read set it.
    platform::lastReceiveStamp().kernel = false;
    auto [n, readError] = co_await response.body->read(buffer);
    out.fetched.body.append(buffer, n);
    // A read that returns no bytes, such as one that just reports the end, brings no arrival to
    // judge and does not use up the first turn.
    if (n > 0 && first) {
      first = false;
      const platform::ReceiveStamp& stamp = platform::lastReceiveStamp();
      std::int64_t at = std::int64_t{stamp.realtime.tv_sec} * 1'000'000'000 + stamp.realtime.tv_nsec;
      out.kernel = stamp.kernel;
      // The time is considered only if the kernel supplied it; without that flag the stamp's value
      // says nothing about this read.
      out.inRequestsTime = stamp.kernel && at >= start && at <= realtimeNanos();
    }
    if (readError) {
      out.fetched.readError = readError.text();
      co_return out;
    }
  }
}

// On a thread that stamps its receives, the response header's reads take the
// kernel's stamps too: an answer that came whole, its body in the header's
// segment, has its body's bytes stamped by the read that brought them. The
// header reads as it does elsewhere, where no read is stamped.
TEST(HttpClientGet, OnAThreadThatStampsItsReceivesBytesThatCameWithTheHeaderAreStamped) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool bodied;  // a body comes, whose first read is stamped
  };
  std::vector<Case> cases = {
      {"whole in one segment", {responseText("200 OK", "Content-Length: 5\r\n", "hello")}, true},
      {"chunked, whole",
       {responseText("200 OK", "Transfer-Encoding: chunked\r\n", chunk("hello") + "0\r\n\r\n")},
       true},
      {"interim answer in the same segment",
       {"HTTP/1.1 100 Continue\r\n\r\n" + responseText("200 OK", "Content-Length: 2\r\n", "ok")},
       true},
      {"header in two segments", {"HTTP/1.1 200 OK\r\nContent-", "Length: 2\r\n\r\nok"}, true},
      {"header over many reads", {testsupport::responseWithLargeField(testsupport::kFieldLimit)}, true},
      {"body after the header", {responseText("200 OK", "Content-Length: 5\r\n"), "hello"}, true},
      {"no body", {responseText("204 No Content", "")}, false},
      {"closed before a header", {}, false},
      {"header cut short", {"HTTP/1.1 200 OK\r\nContent-"}, false},
      {"malformed header", {"HTTP/1.1 2x0 what\r\n\r\n"}, false},
  };
  Origin origin;
  // The kernel may start stamping a moment after the first socket of a
  // process asks: one exchange first, whose stamps are not judged.
  origin.on("/answer", Reply{cases[0].pieces});
  // Stamping is switched on for a whole thread, so it is done on a short-lived one. The test's own
  // thread stays unstamped and can serve for the plain fetches below.
  std::thread([&] {
    platform::stampReceivesOnThisThread();
    (void)fixture::run(fetchStamped(origin.url("/answer")));
  }).join();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin.on("/answer", Reply{c.pieces});
    StampedFetch plain = fixture::run(fetchStamped(origin.url("/answer")));
    // Written by the thread below and read after join, which orders the two without a lock.
    StampedFetch stamped;
    std::thread([&] {
      platform::stampReceivesOnThisThread();
      stamped = fixture::run(fetchStamped(origin.url("/answer")));
    }).join();
    EXPECT_EQ(stamped.fetched.error, plain.fetched.error);
    EXPECT_EQ(stamped.fetched.status, plain.fetched.status);
    EXPECT_EQ(stamped.fetched.body, plain.fetched.body);
    EXPECT_EQ(stamped.fetched.readError, plain.fetched.readError);
    // Guards against two fetches that agree by both failing. The cases with a body and the 204
    // must succeed; a close before the header, a cut header and a malformed one must give an
    // error.
    EXPECT_EQ(plain.fetched.error.empty(), c.bodied || plain.fetched.status == 204) << plain.fetched.error;
    EXPECT_FALSE(plain.kernel);
    // Loopback bytes are stamped as they come off the device.
    EXPECT_EQ(stamped.kernel, c.bodied);
    EXPECT_EQ(stamped.inRequestsTime, c.bodied);
  }
}

TEST(Quote, EscapesWhatDoesNotPrint) {
  EXPECT_EQ(platform::quote("plain"), "\"plain\"");
  EXPECT_EQ(platform::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(platform::quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  // The two bytes c3 a9 are valid UTF-8 for a printable letter and stay as they are. A lone ff is
  // not valid UTF-8 and is written as a byte escape.
  EXPECT_EQ(platform::quote("h\xc3\xa9llo \xff"), "\"h\xc3\xa9llo \\xff\"");
  // The bytes c2 85 are valid UTF-8 but encode the control character U+0085, so the escape names
  // the code point and not the two bytes.
  EXPECT_EQ(platform::quote("\xc2\x85"), "\"\\u0085\"");
}

}  // namespace
