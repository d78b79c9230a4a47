// Callers that find no free place at the origin gate wait parked, without
// the frames of their connections and exchanges.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gripd/intermediary.hpp"
#include "tests/gripd/in_process.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/wait.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;

std::string getRequest(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n"; }

std::string withoutDate(std::string header) {
  std::size_t at = header.find("\r\nDate: ");
  if (at != std::string::npos) header.erase(at, header.find("\r\n", at + 2) - at);
  return header;
}

std::size_t waitingAt(asio::io_context& io, const gripd::Gate& gate) {
  std::promise<std::size_t> count;
  asio::post(io, [&] { count.set_value(gate.waiting()); });
  return count.get_future().get();
}

// One place at the origin gate, which /first keeps until the test lets it go.
class ParkedCallers : public InProcessIntermediary {
 protected:
  void SetUp() override {
    gripd::Settings settings = defaultSettings();
    settings.originConnections = 1;
    start({{"/first",
            [this](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
              asio::steady_timer release(co_await asio::this_coro::executor, std::chrono::minutes(5));
              releaseFirst = &release;
              ++firstAsked;
              co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
              // Here and below a failed write of the test's handlers shows in what the caller reads.
              (void)co_await w.write("first\n");
            }},
           {"/stream",
            [this](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
              ++streamsAsked;
              w.header().set("Grip-Hold", "stream");
              w.header().set("Grip-Channel", "a");
              (void)co_await w.write("prelude\n");
            }}},
          settings);
  }

  std::size_t waiting() { return waitingAt(io, intermediary->originGate); }

  std::atomic<int> firstAsked{0}, streamsAsked{0};
  asio::steady_timer* releaseFirst = nullptr;  // the server thread's, once firstAsked is 1
};

// The close watch goes on while a caller is parked: one that left is dropped
// when its turn comes, never sent on to the origin, and its place goes to
// the next. That one is resumed and held as a caller let through at once is.
TEST_F(ParkedCallers, OneThatLeftIsNeverSentOnAndTheNextIsServedAsIfLetThrough) {
  testsupport::Connection first(clientPort), leaving(clientPort), staying(clientPort);
  first.send(getRequest("/first"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return firstAsked == 1; }));
  leaving.send(getRequest("/stream"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return waiting() == 1; }));
  leaving.close();
  staying.send(getRequest("/stream"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return waiting() == 2; }));

  asio::post(io, [this] { releaseFirst->cancel(); });
  EXPECT_EQ(testsupport::readResponse(first).body, "first\n");
  testsupport::Message parked = staying.readHeader();
  EXPECT_EQ(parked.status, 200);
  EXPECT_EQ(staying.readChunk(), "prelude\n");
  ASSERT_TRUE(heldCountReaches(1));
  EXPECT_EQ(streamsAsked, 1) << "the caller that left must not reach the origin";
  EXPECT_EQ(waiting(), 0u);

  testsupport::Connection direct(clientPort);
  direct.send(getRequest("/stream"));
  EXPECT_EQ(withoutDate(direct.readHeader().header), withoutDate(parked.header));
  EXPECT_EQ(direct.readChunk(), "prelude\n");
  ASSERT_TRUE(heldCountReaches(2));

  auto published = testsupport::post(publishPort, "/publish/",
                                     R"({"items":[{"channel":"a","formats":{"http-stream":{"content":"one"}}}]})");
  EXPECT_EQ(published.status, 200);
  EXPECT_EQ(staying.readChunk(), "one");
  EXPECT_EQ(direct.readChunk(), "one");
}

// Parked callers belong to the gate's queue alone: the context's end frees
// them and closes their connections.
TEST(ParkedCallersAtShutdown, TheContextsEndFreesThemAndClosesTheirConnections) {
  std::vector<testsupport::Connection> callers;
  {
    gripd::Settings settings;
    settings.originConnections = 0;
    gripd::Intermediary intermediary(settings);
    asio::io_context io;
    http::Router clients;
    clients.handleOthers(
        [&](http::ResponseWriter& w, http::Request& r) { return gripd::serveClient(intermediary, w, r, "/stream"); });
    auto [acceptor, error] = http::listen(io, "127.0.0.1:0");
    ASSERT_FALSE(error) << error.text();
    asio::co_spawn(io, http::serve(acceptor, clients), asio::detached);
    std::thread runner([&] { io.run(); });
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back(acceptor.local_endpoint().port());
      callers.back().send(getRequest("/stream"));
    }
    bool allParked = testsupport::waitUntil([&] { return waitingAt(io, intermediary.originGate) == 3; });
    io.stop();
    runner.join();
    ASSERT_TRUE(allParked);
  }
  for (auto& caller : callers) EXPECT_TRUE(caller.closedByPeer());
}

}  // namespace
