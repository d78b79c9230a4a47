// The intermediary in one process with a scripted origin, all on port 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "gripd/intermediary.hpp"
#include "tests/gripd/in_process.hpp"
#include "tests/support/keep_alive_origin.hpp"
#include "tests/support/peer.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;

asio::awaitable<void> originRelay(http::ResponseWriter& w, http::Request& r) {
  w.header().set("X-Origin", "yes");
  w.writeHeader(404);
  // Here and below a failed write of the test's handlers shows in what the caller reads.
  (void)co_await w.write("target=" + r.target);
}

asio::awaitable<void> originStream(http::ResponseWriter& w, http::Request&) {
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Grip-Hold", "stream");
  w.header().add("Grip-Channel", "a, b; prev-id=3");
  (void)co_await w.write("prelude\n");
}

asio::awaitable<void> originKeepAlive(http::ResponseWriter& w, http::Request&) {
  w.header().set("Grip-Hold", "stream");
  w.header().set("Grip-Channel", "ka");
  w.header().set("Grip-Keep-Alive", ":\\n\\n; format=cstring; timeout=1");
  co_return;
}

asio::awaitable<void> originResponse(http::ResponseWriter& w, http::Request&) {
  w.header().set("Grip-Hold", "response");
  w.header().set("Grip-Channel", "r");
  w.header().set("Grip-Timeout", "1");
  w.header().set("X-Origin", "yes");
  (void)co_await w.write("origin said\n");
}

asio::awaitable<void> originBadHold(http::ResponseWriter& w, http::Request&) {
  w.header().set("Grip-Hold", "stream");
  co_return;
}

class IntermediaryTest : public InProcessIntermediary {
 protected:
  void SetUp() override {
    start({{"/relay", originRelay},
           {"/stream", originStream},
           {"/keepalive", originKeepAlive},
           {"/response", originResponse},
           {"/bad", originBadHold}});
  }

  testsupport::Message publish(const std::string& items) {
    return testsupport::post(publishPort, "/publish/", "{\"items\":[" + items + "]}");
  }

  static std::string content(const std::string& channel, const std::string& text) {
    return R"({"channel":")" + channel + R"(","formats":{"http-stream":{"content":")" + text + R"("}}})";
  }
};

std::string getRequest(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n"; }

TEST_F(IntermediaryTest, WithoutGripHoldTheResponseIsRelayedAsItIs) {
  auto answer = testsupport::get(clientPort, "/relay?x=1&y");
  EXPECT_EQ(answer.status, 404);
  EXPECT_NE(answer.header.find("\r\nX-Origin: yes\r\n"), std::string::npos) << answer.header;
  EXPECT_EQ(answer.body, "target=/relay?x=1&y");
}

TEST_F(IntermediaryTest, HeldStreamGetsEachPublicationAsOneChunkInOrder) {
  testsupport::Connection c(clientPort);
  c.send(getRequest("/stream"));
  auto head = c.readHeader();
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.has("Transfer-Encoding: chunked")) << head.header;
  EXPECT_TRUE(head.has("Content-Type: text/event-stream")) << head.header;
  EXPECT_EQ(head.header.find("Grip-"), std::string::npos) << head.header;
  EXPECT_EQ(c.readChunk(), "prelude\n");

  EXPECT_EQ(publish(content("a", "one") + "," + content("b", "two")).status, 200);
  // A bad item makes the whole request fail: its good first item never arrives.
  auto refused = publish(content("a", "must not arrive") + R"(,{"channel":"a"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("item 1: "), std::string::npos) << refused.body;
  EXPECT_EQ(publish(content("a", "three") + "," + content("elsewhere", "x")).status, 200);

  EXPECT_EQ(c.readChunk(), "one");
  EXPECT_EQ(c.readChunk(), "two");
  EXPECT_EQ(c.readChunk(), "three");

  EXPECT_EQ(publish(R"({"channel":"b","http-stream":{"action":"close"}})").status, 200);
  EXPECT_EQ(c.readChunk(), "");
  EXPECT_FALSE(c.closed() || c.timedOut()) << "the stream must end with its terminating chunk";
}

// Publications are sent at once while a stream's socket takes them, and
// queued behind what it did not take once it would block: a reader that falls
// behind (within the queue's bound) still gets each one whole and in order.
TEST_F(IntermediaryTest, AReaderThatFallsBehindGetsEveryPublicationInOrderOnceItReads) {
  testsupport::Connection slow(clientPort, 4096);
  slow.send(getRequest("/stream"));
  ASSERT_EQ(slow.readHeader().status, 200);
  ASSERT_EQ(slow.readChunk(), "prelude\n");
  // 200 kB: far more than the kernel buffers of a 4 kB receiver take, less
  // than the queue's bound.
  std::vector<std::string> expected;
  const std::string filler(1000, 'x');
  for (int i = 0; i < 200; ++i) {
    expected.push_back(std::to_string(i) + ":" + filler);
    ASSERT_EQ(publish(content("a", expected.back())).status, 200);
  }
  for (const auto& text : expected) ASSERT_EQ(slow.readChunk(), text);
  EXPECT_EQ(publish(content("b", "after")).status, 200);
  EXPECT_EQ(slow.readChunk(), "after");
}

// A publication is framed once for all its streams: each still gets it in
// its own framing, a chunk towards HTTP/1.1 and plain bytes towards HTTP/1.0.
TEST_F(IntermediaryTest, OnePublicationReachesChunkedAndPlainStreamsEachInItsFraming) {
  testsupport::Connection chunked(clientPort), plain(clientPort);
  chunked.send(getRequest("/stream"));
  plain.send("GET /stream HTTP/1.0\r\nHost: test\r\n\r\n");
  ASSERT_EQ(chunked.readHeader().status, 200);
  ASSERT_EQ(chunked.readChunk(), "prelude\n");
  auto head = plain.readHeader();
  ASSERT_EQ(head.status, 200);
  EXPECT_FALSE(head.has("Transfer-Encoding: chunked")) << head.header;
  ASSERT_EQ(plain.readBody(8), "prelude\n");

  EXPECT_EQ(publish(content("a", "one") + "," + content("b", "two")).status, 200);
  EXPECT_EQ(chunked.readChunk(), "one");
  EXPECT_EQ(chunked.readChunk(), "two");
  EXPECT_EQ(plain.readBody(6), "onetwo");

  EXPECT_EQ(publish(R"({"channel":"a","http-stream":{"action":"close"}})").status, 200);
  EXPECT_EQ(chunked.readChunk(), "");
  EXPECT_FALSE(chunked.closed() || chunked.timedOut());
  EXPECT_EQ(plain.readBody(-1), "");
  EXPECT_TRUE(plain.closed());
}

// A stream that ends leaves its connection open for what the caller sent
// behind it: here a HEAD of a stream, held too but with no body at all, and
// then a plain request. A stray byte of either stream would garble the
// responses after it.
TEST_F(IntermediaryTest, AClosedStreamHandsItsConnectionOnToTheCallersNextRequest) {
  testsupport::Connection c(clientPort);
  c.send(getRequest("/stream") + "HEAD /stream HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_EQ(c.readHeader().status, 200);
  ASSERT_EQ(c.readChunk(), "prelude\n");
  EXPECT_EQ(publish(content("a", "one")).status, 200);
  EXPECT_EQ(c.readChunk(), "one");
  EXPECT_EQ(publish(R"({"channel":"a","http-stream":{"action":"close"}})").status, 200);
  EXPECT_EQ(c.readChunk(), "");

  ASSERT_EQ(c.readHeader().status, 200);
  EXPECT_EQ(publish(content("a", "two")).status, 200);
  EXPECT_EQ(publish(R"({"channel":"a","http-stream":{"action":"close"}})").status, 200);
  c.send(getRequest("/relay"));
  auto relayed = testsupport::readResponse(c);
  EXPECT_EQ(relayed.status, 404) << relayed.header;
  EXPECT_EQ(relayed.body, "target=/relay");
  EXPECT_FALSE(c.closed() || c.timedOut());
}

TEST_F(IntermediaryTest, KeepAliveDataFillsSilenceAndPublicationsStillArrive) {
  testsupport::Connection c(clientPort);
  c.send(getRequest("/keepalive"));
  EXPECT_EQ(c.readHeader().status, 200);
  EXPECT_EQ(c.readChunk(), ":\n\n");
  EXPECT_EQ(publish(content("ka", "news")).status, 200);
  EXPECT_EQ(c.readChunk(), "news");
}

TEST_F(IntermediaryTest, HeldResponseIsThePublishedOneOrTheOriginsAfterTheTimeout) {
  testsupport::Connection published(clientPort);
  published.send(getRequest("/response"));
  // The request must be held before the publication goes out.
  ASSERT_TRUE(heldCountReaches(1)) << "the request was never held";
  EXPECT_EQ(publish(R"({"channel":"r","http-response":{"code":201,"headers":{"X-Pub":"1"},"body":"pub"}})").status,
            200);
  auto head = published.readHeader();
  EXPECT_EQ(head.status, 201);
  EXPECT_TRUE(head.has("X-Pub: 1")) << head.header;
  EXPECT_EQ(published.readBody(3), "pub");

  testsupport::Connection timedOut(clientPort);
  timedOut.send(getRequest("/response"));
  head = timedOut.readHeader();
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.has("X-Origin: yes")) << head.header;
  EXPECT_EQ(head.header.find("Grip-"), std::string::npos) << head.header;
  EXPECT_EQ(timedOut.readBody(12), "origin said\n");
}

// A published response describes no connection: fields of one are not
// passed on, and the caller's connection goes on as its own framing says.
TEST_F(IntermediaryTest, AHeldResponseGetsNoneOfThePublishedHopByHopFields) {
  testsupport::Connection caller(clientPort);
  caller.send(getRequest("/response"));
  ASSERT_TRUE(heldCountReaches(1)) << "the request was never held";
  EXPECT_EQ(publish(R"({"channel":"r","http-response":{"code":200,"headers":{
                "Connection":"close, X-Named","X-Named":"1","Keep-Alive":"timeout=5","Proxy-Connection":"close",
                "TE":"trailers","Trailer":"X-T","Upgrade":"websocket","Transfer-Encoding":"chunked",
                "X-Kept":"yes"},"body":"pub"}})")
                .status,
            200);
  auto head = caller.readHeader();
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.has("X-Kept: yes")) << head.header;
  for (const char* name :
       {"connection", "x-named", "keep-alive", "proxy-connection", "te", "trailer", "upgrade", "transfer-encoding"})
    EXPECT_TRUE(head.values(name).empty()) << name << " in " << head.header;
  EXPECT_EQ(caller.readBody(3), "pub");
  // Still open for the caller's next request.
  caller.send(getRequest("/relay"));
  EXPECT_EQ(testsupport::readResponse(caller).status, 404);
}

TEST_F(IntermediaryTest, ABadHoldInstructionIsABadGateway) {
  auto answer = testsupport::get(clientPort, "/bad");
  EXPECT_EQ(answer.status, 502);
  EXPECT_NE(answer.body.find("Grip-Hold without Grip-Channel"), std::string::npos) << answer.body;
}

TEST_F(IntermediaryTest, AnUnreachableOriginIsABadGatewayAndServingGoesOn) {
  gripd::Settings settings;
  settings.origin = "http://127.0.0.1:1";
  gripd::Intermediary nowhere(settings);
  http::Router router;
  router.handleOthers(
      [&](http::ResponseWriter& w, http::Request& r) { return gripd::serveClient(nowhere, w, r, "/stream"); });
  int port = listen(router);
  for (int i = 0; i < 2; ++i) {
    auto answer = testsupport::get(port, "/anything");
    EXPECT_EQ(answer.status, 502);
    EXPECT_NE(answer.body.find("connection refused"), std::string::npos) << answer.body;
  }
}

TEST_F(IntermediaryTest, PublishWantsPost) {
  auto answer = testsupport::get(publishPort, "/publish/");
  EXPECT_EQ(answer.status, 405);
  EXPECT_NE(answer.header.find("\r\nAllow: POST\r\n"), std::string::npos) << answer.header;
}

TEST_F(IntermediaryTest, AStalledSubscriberIsCutOffWithoutDelayingTheOthers) {
  testsupport::Connection stalled(clientPort, 4096);
  stalled.send(getRequest("/stream"));
  EXPECT_EQ(stalled.readHeader().status, 200);
  testsupport::Connection reader(clientPort);
  reader.send(getRequest("/stream"));
  EXPECT_EQ(reader.readHeader().status, 200);
  EXPECT_EQ(reader.readChunk(), "prelude\n");

  // Far more than the queue's bound and the kernel's socket buffers together.
  constexpr int publications = 80;
  std::vector<std::string> got;
  std::thread reading([&] {
    while (got.size() < publications) {
      auto chunk = reader.readChunk();
      if (!chunk || chunk->empty()) break;
      got.push_back(chunk->substr(0, chunk->find(':')));
    }
  });
  std::string filler(128 * 1024, 'x');
  for (int i = 0; i < publications; ++i) EXPECT_EQ(publish(content("a", std::to_string(i) + ":" + filler)).status, 200);
  reading.join();
  ASSERT_EQ(got.size(), std::size_t(publications));
  for (int i = 0; i < publications; ++i) EXPECT_EQ(got[i], std::to_string(i));

  // The stalled one was closed without its terminating chunk, long before
  // it could have taken everything.
  std::string rest = stalled.readBody(-1);
  EXPECT_TRUE(stalled.closed());
  EXPECT_LT(rest.size(), publications * filler.size());
  EXPECT_FALSE(rest.ends_with("0\r\n\r\n"));
}

// Publications to idle streams leave in batches through an io_uring, or
// with a send() each: either way every reader, those that keep up and one
// whose socket fills (so that sends are cut short or refused), gets every
// publication whole and in order.
class FanOut : public InProcessIntermediary, public testing::WithParamInterface<gripd::SendBatch::Way> {
 protected:
  void SetUp() override {
    gripd::Settings settings = defaultSettings();
    settings.sendWay = GetParam();
    settings.queueLimit = 16 << 20;
    start({{"/stream", originStream}}, settings);
  }
};

TEST_P(FanOut, EveryReaderGetsEveryPublicationInOrder) {
  constexpr int readers = 6;
  // 4 MB in all: more than the slow reader's socket takes (the sending side
  // grows its buffer to a few MB), less than the queue's bound.
  constexpr int publications = 64;
  std::vector<std::unique_ptr<testsupport::Connection>> streams;
  for (int i = 0; i <= readers; ++i) {
    // The last one reads only once everything is published.
    streams.push_back(std::make_unique<testsupport::Connection>(clientPort, i == readers ? 4096 : 0));
    streams.back()->send(getRequest("/stream"));
    ASSERT_EQ(streams.back()->readHeader().status, 200);
    ASSERT_EQ(streams.back()->readChunk(), "prelude\n");
  }
  std::vector<std::string> expected;
  const std::string filler(64 * 1024, 'x');
  for (int i = 0; i < publications; ++i) expected.push_back(std::to_string(i) + ":" + filler);

  std::vector<std::vector<std::string>> got(readers + 1);
  std::vector<std::thread> reading;
  for (int i = 0; i < readers; ++i)
    reading.emplace_back([&, i] {
      while (got[i].size() < expected.size()) {
        auto chunk = streams[i]->readChunk();
        if (!chunk || chunk->empty()) break;
        got[i].push_back(*chunk);
      }
    });
  for (const auto& text : expected) {
    auto published =
        testsupport::post(publishPort, "/publish/",
                          R"({"items":[{"channel":"a","formats":{"http-stream":{"content":")" + text + R"("}}}]})");
    ASSERT_EQ(published.status, 200);
  }
  for (auto& thread : reading) thread.join();
  while (got[readers].size() < expected.size()) {
    auto chunk = streams[readers]->readChunk();
    if (!chunk || chunk->empty()) break;
    got[readers].push_back(*chunk);
  }
  for (int i = 0; i <= readers; ++i) {
    EXPECT_EQ(got[i].size(), expected.size()) << "reader " << i;
    auto [wrong, ignored] = std::mismatch(got[i].begin(), got[i].end(), expected.begin(), expected.end());
    EXPECT_TRUE(wrong == got[i].end()) << "reader " << i << ": publication " << (wrong - got[i].begin())
                                       << " is not whole or not in its place";
  }
}

INSTANTIATE_TEST_SUITE_P(SendWays, FanOut, testing::Values(gripd::SendBatch::Way::Ring, gripd::SendBatch::Way::Plain),
                         [](const auto& info) { return info.param == gripd::SendBatch::Way::Ring ? "Ring" : "Plain"; });

class OriginConnections : public InProcessIntermediary {};

TEST_F(OriginConnections, HeldStreamsOpenedOneAfterAnotherShareOneConnectionToTheOrigin) {
  testsupport::KeepAliveOrigin origin([](const std::string&, int) {
    return testsupport::KeepAliveOrigin::Turn{
        "HTTP/1.1 200 OK\r\nGrip-Hold: stream\r\nGrip-Channel: c\r\nContent-Length: 8\r\n\r\nprelude\n"};
  });
  gripd::Settings settings = defaultSettings();
  settings.origin = origin.url("");
  startBefore(settings);
  std::vector<std::unique_ptr<testsupport::Connection>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<testsupport::Connection>(clientPort));
    held.back()->send(getRequest("/stream"));
    ASSERT_EQ(held.back()->readHeader().status, 200);
    ASSERT_EQ(held.back()->readChunk(), "prelude\n");
  }
  EXPECT_EQ(origin.requests(), 10);
  EXPECT_EQ(origin.connections(), 1);
}

}  // namespace
