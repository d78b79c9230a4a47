// The four programs together on their fixed ports: server behind gripd,
// client and proxy in front of it, events published on the channel "test".

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>

#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::countOf;
using testsupport::Process;
using testsupport::readFile;
using testsupport::waitUntil;

constexpr int clientPort = 7000, publishPort = 7100, proxyPort = 8081;

class Rig : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/grip-e2e.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    for (int port : {7000, 7999, publishPort, 8080, proxyPort})
      ASSERT_FALSE(testsupport::waitForPort(port, 0ms)) << "port " << port << " is taken by something else";
    gripd = start("gripd", {GRIPD_BIN});
    server = start("server", {SERVER_BIN});
    proxy = start("proxy", {PROXY_BIN});
    for (int port : {7000, 7999, publishPort, 8080, proxyPort})
      ASSERT_TRUE(testsupport::waitForPort(port, 10s)) << "port " << port << " never opened";
  }

  void TearDown() override {
    for (auto* program : {&client, &proxy, &server, &gripd}) program->reset();
    if (!HasFailure())
      std::filesystem::remove_all(dir);
    else
      std::cerr << "logs kept in " << dir << "\n";
  }

  std::unique_ptr<Process> start(const std::string& name, std::vector<std::string> argv) {
    return std::make_unique<Process>(argv, path(name + ".out"), path(name + ".err"));
  }
  std::string path(const std::string& file) const { return dir + "/" + file; }
  std::string log(const std::string& name) const { return readFile(path(name)); }

  // `client -clients n`, returned once every stream is held.
  void startClient(int n) {
    client = start("client", {CLIENT_BIN, "-clients", std::to_string(n)});
    ASSERT_TRUE(waitUntil([&] { return countOf(log("client.err"), "waiting for event") >= std::size_t(n); }, 20s))
        << log("client.err");
  }

  // A caller of proxy, returned once the proxy relays its held stream.
  std::unique_ptr<testsupport::Connection> startProxyCaller() {
    auto caller = std::make_unique<testsupport::Connection>(proxyPort);
    caller->send("GET /foo-proxy HTTP/1.1\r\nHost: localhost:8081\r\n\r\n");
    EXPECT_TRUE(waitUntil([&] { return countOf(log("proxy.out"), "reading buffer") >= 1; }, 10s)) << log("proxy.err");
    return caller;
  }

  static testsupport::Message publish(const std::string& body) {
    return testsupport::post(publishPort, "/publish/", body);
  }
  static testsupport::Message publishEvent(const std::string& jsonText) {
    return publish(R"({"items":[{"channel":"test","formats":{"http-stream":{"content":")" + jsonText + R"("}}}]})");
  }

  // Client id -> the event numbers it logged, in order, from lines of the
  // form "client ID got event: data: N".
  std::map<int, std::vector<int>> eventsByClient() const {
    std::map<int, std::vector<int>> events;
    static const std::regex line(R"(client (\d+) got event: data: (?:hello )?(\d+))");
    std::string text = log("client.err");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
      events[std::stoi((*it)[1])].push_back(std::stoi((*it)[2]));
    return events;
  }

  void expectEveryClientGot(int clients, const std::vector<int>& expected) const {
    auto events = eventsByClient();
    EXPECT_EQ(events.size(), std::size_t(clients));
    for (int id = 0; id < clients; ++id) EXPECT_EQ(events[id], expected) << "client " << id;
  }

  bool clientLogged(const std::string& needle, std::size_t times) const {
    return countOf(log("client.err"), needle) >= times;
  }

  std::string dir;
  std::unique_ptr<Process> gripd, server, proxy, client;
};

TEST_F(Rig, FiftyStreamsGetEveryEventInOrderAndAnInterruptEndsClientWithDone) {
  constexpr int streams = 50, events = 5;
  startClient(streams);
  std::vector<int> expected;
  for (int i = 1; i <= events; ++i) {
    EXPECT_EQ(publishEvent("data: hello " + std::to_string(i) + "\\n\\n").status, 200);
    expected.push_back(i);
  }
  EXPECT_TRUE(waitUntil([&] { return clientLogged("got event: ", streams * events); }, 15s));
  expectEveryClientGot(streams, expected);

  client->signal(SIGINT);
  EXPECT_EQ(client->wait(10s), 0);
  EXPECT_EQ(log("client.out"), "waiting\ndone\n");
  // Started without -sig-key, gripd says that its Grip-Sig key is its own.
  EXPECT_NE(log("gripd.err").find("signed with a random key made at start"), std::string::npos) << log("gripd.err");
}

TEST_F(Rig, TheProxysCallerGetsEachPublishedLineAsOneChunk) {
  auto caller = startProxyCaller();
  EXPECT_EQ(publishEvent("data: hello 1\\n\\n").status, 200);
  EXPECT_EQ(publishEvent("id: 7\\ndata: two\\n\\n").status, 200);
  EXPECT_EQ(caller->readHeader().status, 200);
  for (const char* line : {"data: hello 1\n", "\n", "id: 7\n", "data: two\n", "\n"})
    EXPECT_EQ(caller->readChunk(), line);
}

TEST_F(Rig, BadPublishJsonGets400AndDisturbsNoHeldStream) {
  constexpr int streams = 5;
  startClient(streams);
  auto caller = startProxyCaller();
  EXPECT_EQ(publishEvent("data: 1\\n\\n").status, 200);
  struct Bad {
    std::string body, message;
  };
  for (const auto& bad : {Bad{"{\"items\": [", "invalid JSON"}, Bad{R"({"item":[]})", "\"items\" must be an array"},
                          Bad{R"({"items":[{"channel":"test","formats":{"http-stream":{"content":"data: 99\n\n"}}},)"
                              R"({"formats":{"http-stream":{"content":"x"}}}]})",
                              "item 1: \"channel\" must be a non-empty string"}}) {
    auto answer = publish(bad.body);
    EXPECT_EQ(answer.status, 400) << bad.body;
    EXPECT_NE(answer.body.find(bad.message), std::string::npos) << answer.body;
  }
  EXPECT_EQ(publishEvent("data: 2\\n\\n").status, 200);

  EXPECT_TRUE(waitUntil([&] { return clientLogged("got event: ", streams * 2); }, 10s));
  expectEveryClientGot(streams, {1, 2});
  EXPECT_EQ(caller->readHeader().status, 200);
  for (const char* line : {"data: 1\n", "\n", "data: 2\n", "\n"}) EXPECT_EQ(caller->readChunk(), line);
}

TEST_F(Rig, AStalledSubscriberDoesNotDelayTheOthers) {
  constexpr int streams = 3, events = 100;
  startClient(streams);
  testsupport::Connection stalled(clientPort, 4096);
  stalled.send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(stalled.readHeader().status, 200);

  // 6 MB in all: more than the stalled connection's queue and socket buffers
  // can take, while every block stays within what client accepts as one event.
  // The healthy streams are kept within a few events of the publisher, so that
  // they stay within their queue's bound however slowly client reads (built
  // with a sanitizer, it reads slower than the test publishes): a healthy
  // stream that the stalled one held up would not get there.
  constexpr int window = 8;
  std::string filler(60 * 1024, 'x');
  std::vector<int> expected;
  for (int i = 1; i <= events; ++i) {
    EXPECT_EQ(publishEvent("data: " + std::to_string(i) + ":" + filler + "\\n\\n").status, 200);
    expected.push_back(i);
    if (i % window == 0 && i > window) {
      std::string earlier = "got event: data: " + std::to_string(i - window) + ":";
      ASSERT_TRUE(waitUntil([&] { return clientLogged(earlier, streams); }, 30s)) << "event " << i - window;
    }
  }
  EXPECT_TRUE(waitUntil([&] { return clientLogged("got event: ", streams * events); }, 30s));
  expectEveryClientGot(streams, expected);
  EXPECT_NE(log("gripd.err").find("bytes behind: closing its connection"), std::string::npos) << log("gripd.err");
  std::string taken = stalled.readBody(-1);
  EXPECT_TRUE(stalled.closed());
  EXPECT_FALSE(taken.ends_with("0\r\n\r\n")) << "a cut stream must not end like a whole one";
}

TEST_F(Rig, CloseActionEndsTheStreamsAndClientLogsGotEofForEach) {
  constexpr int streams = 20;
  startClient(streams);
  auto caller = startProxyCaller();
  EXPECT_EQ(publishEvent("data: 1\\n\\n").status, 200);
  EXPECT_EQ(publish(R"({"items":[{"channel":"test","http-stream":{"action":"close"}}]})").status, 200);

  // Every stream ends, so client finishes on its own.
  EXPECT_EQ(client->wait(15s), 0);
  EXPECT_EQ(countOf(log("client.err"), "Got EOF"), std::size_t(streams));
  expectEveryClientGot(streams, {1});
  EXPECT_EQ(log("client.out"), "waiting\ndone\n");

  EXPECT_EQ(caller->readHeader().status, 200);
  for (const char* line : {"data: 1\n", "\n"}) EXPECT_EQ(caller->readChunk(), line);
  EXPECT_EQ(caller->readChunk(), "");
  EXPECT_FALSE(caller->closed() || caller->timedOut()) << "the proxy ends its answer in order";
}

}  // namespace
