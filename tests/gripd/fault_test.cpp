// The intermediary under faults and load, in one process on port 0: a
// subscriber that never reads beside healthy ones, publishes racing with
// subscribers joining and leaving, and invalid publish bodies while streams
// are held. Each test prints one "figure: " line.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gripd/intermediary.hpp"
#include "tests/gripd/in_process.hpp"
#include "tests/support/peer.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Connection;

asio::awaitable<void> originStream(http::ResponseWriter& w, http::Request&) {
  w.header().set("Grip-Hold", "stream");
  w.header().set("Grip-Channel", "c");
  // Here and below a failed write of the test's handlers shows in what the caller reads.
  (void)co_await w.write("prelude\n");
}

std::string streamRequest() { return "GET /stream HTTP/1.1\r\nHost: test\r\n\r\n"; }

std::string content(const std::string& text) {
  return R"({"channel":"c","formats":{"http-stream":{"content":")" + text + R"("}}})";
}

std::string items(const std::string& list) { return R"({"items":[)" + list + "]}"; }

const std::string closeItem = R"({"channel":"c","http-stream":{"action":"close"}})";

long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::size_t openDescriptors() {
  std::error_code ignored;
  auto entries = std::filesystem::directory_iterator("/proc/self/fd", ignored);
  return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// A held stream that has read its header and the origin's prelude.
std::unique_ptr<Connection> holdStream(int port, int receiveBuffer = 0) {
  auto c = std::make_unique<Connection>(port, receiveBuffer);
  c->send(streamRequest());
  EXPECT_EQ(c->readHeader().status, 200);
  if (receiveBuffer == 0) {
    EXPECT_EQ(c->readChunk(), "prelude\n");
  }
  return c;
}

// Every chunk up to the end of the stream.
std::vector<std::string> readToEnd(Connection& c) {
  std::vector<std::string> chunks;
  for (auto chunk = c.readChunk(); chunk && !chunk->empty(); chunk = c.readChunk()) chunks.push_back(*chunk);
  return chunks;
}

class IntermediaryFaults : public InProcessIntermediary {
 protected:
  void SetUp() override { start({{"/stream", originStream}}); }

  bool heldCountBecomes(std::size_t expected) {
    return testsupport::waitUntil([&] { return heldCount() == expected; });
  }

  int publish(const std::string& body) { return testsupport::post(publishPort, "/publish/", body).status; }
};

TEST_F(IntermediaryFaults, HealthySubscribersGetEveryPublicationInOrderBesideAStalledOne) {
  auto stalled = holdStream(clientPort, 4096);
  constexpr int healthy = 4;
  std::vector<std::unique_ptr<Connection>> readers;
  for (int i = 0; i < healthy; ++i) readers.push_back(holdStream(clientPort));
  ASSERT_TRUE(heldCountBecomes(healthy + 1));

  std::vector<std::vector<std::string>> got(healthy);
  std::vector<std::atomic<std::size_t>> taken(healthy);
  std::vector<std::thread> reading;
  for (int i = 0; i < healthy; ++i) {
    reading.emplace_back([&, i] {
      for (auto chunk = readers[i]->readChunk(); chunk && !chunk->empty(); chunk = readers[i]->readChunk()) {
        got[i].push_back(*chunk);
        ++taken[i];
      }
    });
  }
  // A healthy reader is a few requests behind at most, however slowly the
  // loaded machine runs its thread: far less than the queue's bound.
  auto readersTake = [&](std::size_t count) {
    for (int i = 0; i < healthy; ++i) testsupport::waitUntil([&] { return taken[i] >= count; });
  };

  // Batches of several items per request, far more bytes in all than the
  // queue's bound and the kernel's buffers of the stalled one can hold.
  constexpr int requests = 100;
  constexpr int perRequest = 20;
  const std::string filler(8000, 'x');
  std::vector<std::string> expected;
  auto started = Clock::now();
  for (int r = 0; r < requests; ++r) {
    if (r >= 2) readersTake(static_cast<std::size_t>((r - 2) * perRequest));
    std::string list;
    for (int i = 0; i < perRequest; ++i) {
      expected.push_back(std::to_string(r * perRequest + i) + ":" + filler);
      list += (i ? "," : "") + content(expected.back());
    }
    EXPECT_EQ(publish(items(list)), 200);
  }
  EXPECT_EQ(publish(items(closeItem)), 200);
  for (auto& thread : reading) thread.join();
  long elapsedMs = millisecondsSince(started);

  for (int i = 0; i < healthy; ++i) {
    EXPECT_EQ(got[i].size(), expected.size()) << "subscriber " << i;
    EXPECT_TRUE(got[i] == expected) << "subscriber " << i << " lost, repeated or reordered publications";
    EXPECT_FALSE(readers[i]->closed() || readers[i]->timedOut()) << "subscriber " << i << " missed its end";
  }
  // The stalled one was cut off without its terminating chunk, long before
  // it could have taken everything.
  std::string rest = stalled->readBody(-1);
  EXPECT_TRUE(stalled->closed());
  EXPECT_LT(rest.size(), expected.size() * filler.size() / 2);
  EXPECT_FALSE(rest.ends_with("0\r\n\r\n"));
  EXPECT_TRUE(heldCountBecomes(0));

  std::printf(
      "figure: %zu publications in %d requests reached %d healthy subscribers whole and in order in %ld ms; "
      "the stalled one was cut off after %zu kB\n",
      expected.size(), requests, healthy, elapsedMs, rest.size() / 1024);
}

TEST_F(IntermediaryFaults, PublishesRacingSubscribersJoiningAndLeavingLoseNothing) {
  constexpr int publishers = 2;
  constexpr int perPublisher = 600;
  constexpr int stayers = 4;
  constexpr int churners = 2;
  constexpr int churnLimit = 150;  // holds per churner at most
  std::size_t descriptorsBefore = openDescriptors();
  std::array<std::atomic<int>, publishers> started{};
  std::atomic<bool> publishing = true;
  std::atomic<int> refused = 0;
  std::atomic<int> stayersHeld = 0;
  std::atomic<int> churned = 0;

  // A stayer joins once publisher 0 is some way in, notes how far every
  // publisher had got when its hold began, and reads until the close.
  struct Stayer {
    std::array<int, publishers> startedAtHold{};
    std::vector<std::string> chunks;
    bool ended = false;
  };
  std::vector<Stayer> stayerResults(stayers);
  std::vector<std::thread> threads;
  for (int k = 0; k < stayers; ++k) {
    threads.emplace_back([&, k] {
      testsupport::waitUntil([&] { return !publishing || started[0] >= k * perPublisher / stayers; });
      Connection c(clientPort);
      c.send(streamRequest());
      Stayer& result = stayerResults[k];
      if (c.readHeader().status != 200 || c.readChunk() != "prelude\n") return;
      for (int p = 0; p < publishers; ++p) result.startedAtHold[p] = started[p];
      ++stayersHeld;
      result.chunks = readToEnd(c);
      result.ended = !c.closed() && !c.timedOut();
    });
  }
  // Churners hold a stream, take a few chunks or none, and drop it, some
  // with publications still unread.
  for (int k = 0; k < churners; ++k) {
    threads.emplace_back([&, k] {
      for (int n = 0; n < churnLimit && publishing; ++n) {
        Connection c(clientPort);
        c.setTimeout(200ms);
        c.send(streamRequest());
        if (c.readHeader().status != 200) continue;
        for (int i = 0; i < (n + k) % 3; ++i) c.readChunk();
        ++churned;
      }
    });
  }
  std::vector<std::thread> publishThreads;
  auto begun = Clock::now();
  for (int p = 0; p < publishers; ++p) {
    publishThreads.emplace_back([&, p] {
      for (int i = 0; i < perPublisher; ++i) {
        started[p] = i + 1;
        if (publish(items(content(std::to_string(p) + ":" + std::to_string(i)))) != 200) ++refused;
      }
    });
  }
  for (auto& thread : publishThreads) thread.join();
  long publishMs = millisecondsSince(begun);
  publishing = false;
  testsupport::waitUntil([&] { return stayersHeld >= stayers; });
  EXPECT_EQ(publish(items(closeItem)), 200);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused, 0);

  // From the moment its hold began, every later publication exactly once,
  // in each publisher's order.
  for (int k = 0; k < stayers; ++k) {
    const Stayer& result = stayerResults[k];
    EXPECT_TRUE(result.ended) << "stayer " << k << " missed its end";
    std::array<std::vector<int>, publishers> seen;
    for (const std::string& chunk : result.chunks) {
      auto colon = chunk.find(':');
      ASSERT_NE(colon, std::string::npos) << chunk;
      seen[std::stoi(chunk.substr(0, colon))].push_back(std::stoi(chunk.substr(colon + 1)));
    }
    for (int p = 0; p < publishers; ++p) {
      const std::vector<int>& numbers = seen[p];
      int mustFrom = result.startedAtHold[p];
      if (mustFrom < perPublisher) {
        ASSERT_FALSE(numbers.empty()) << "stayer " << k << ", publisher " << p;
      }
      if (numbers.empty()) continue;
      EXPECT_LE(numbers.front(), mustFrom) << "stayer " << k << " missed publications of publisher " << p;
      EXPECT_EQ(numbers.back(), perPublisher - 1) << "stayer " << k << ", publisher " << p;
      for (std::size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "stayer " << k << ", publisher " << p << ": lost or repeated";
    }
  }
  // Every dropped hold has let go of its subscription.
  EXPECT_TRUE(heldCountBecomes(0)) << heldCount() << " subscriptions left behind";
  // Idle connections to the origin are kept on purpose; anything else still
  // open once they are closed is a leak.
  asio::post(io, [this] { intermediary->originPool.clear(); });
  testsupport::waitUntil([&] { return openDescriptors() <= descriptorsBefore; });
  EXPECT_LE(openDescriptors(), descriptorsBefore) << "connections left open";

  std::printf(
      "figure: %d publications from %d threads in %ld ms while %d holds joined and dropped; %d stayers got "
      "every later publication once and in order; 0 subscriptions and %zu descriptors left (%zu before)\n",
      publishers * perPublisher, publishers, publishMs, churned.load(), stayers, openDescriptors(), descriptorsBefore);
}

// One whole exchange on a fresh connection, read until the server closes it;
// the writing side may be shut first, for a body that never completes.
std::string rawExchange(int port, const std::string& bytes, bool shutWrite) {
  Connection c(port);
  c.send(bytes);
  if (shutWrite) c.shutWrite();
  c.setTimeout(10s);
  return c.receiveToEnd();
}

int statusOf(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0; }

std::string postHeader(std::size_t length) {
  return "POST /publish/ HTTP/1.1\r\nHost: test\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

TEST_F(IntermediaryFaults, InvalidPublishBodiesAreRefusedAndReachNoStream) {
  struct Case {
    std::string name;
    std::string request;
    bool shutWrite = false;
    int status = 400;
  };
  const std::string good = items(content("never") + "," + content("sent"));
  std::string binary;
  for (int i = 0; i < 1024; ++i) binary += static_cast<char>(i * 37 % 256);
  auto withBody = [](const std::string& body) { return postHeader(body.size()) + body; };
  std::vector<Case> cases = {
      {"binary garbage", withBody(binary)},
      {"text that is no JSON", withBody("publish this, please")},
      {"bytes after the object", withBody(good + "x")},
      {"two objects", withBody(good + good)},
      {"nesting too deep", withBody(R"({"items":)" + std::string(100000, '['))},
      {"a string that is not UTF-8", withBody(items(content("\xff\xfe")))},
      {"a control byte in a string", withBody(items(content(std::string("a\x01", 2))))},
      {"a good item before a bad one", withBody(items(content("never") + R"(,{"channel":"c"})"))},
      {"a body shorter than its length", postHeader(good.size()) + good.substr(0, good.size() / 2), true},
      {"a chunk size that is no number",
       "POST /publish/ HTTP/1.1\r\nHost: test\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + good +
           "\r\n0\r\n\r\n"},
      {"a chunked body that never ends",
       "POST /publish/ HTTP/1.1\r\nHost: test\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           testsupport::chunk(good.substr(0, 20)),
       true},
      {"a body over the limit", withBody(std::string(16 << 20, ' ') + good), false, 413},
  };
  for (std::size_t length = 0; length < good.size(); ++length)
    cases.push_back({"cut after " + std::to_string(length) + " bytes", withBody(good.substr(0, length))});

  constexpr int held = 3;
  std::vector<std::unique_ptr<Connection>> streams;
  for (int i = 0; i < held; ++i) streams.push_back(holdStream(clientPort));
  ASSERT_TRUE(heldCountBecomes(held));

  std::vector<std::string> expected;
  std::map<int, int> statuses;
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    std::string answer = rawExchange(publishPort, c.request, c.shutWrite);
    EXPECT_EQ(statusOf(answer), c.status) << c.name << "\n" << answer.substr(0, 300);
    ++statuses[statusOf(answer)];
    expected.push_back("good " + std::to_string(n));
    EXPECT_EQ(publish(items(content(expected.back()))), 200) << "after " << c.name;
  }

  // A refused body leaves its connection serving: good, bad and good again
  // sent at once on one connection.
  auto keptOpen = [](const std::string& body) {
    return "POST /publish/ HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  expected.push_back("pipelined 1");
  expected.push_back("pipelined 2");
  std::string answers = rawExchange(publishPort,
                                    keptOpen(items(content(expected[expected.size() - 2]))) + keptOpen("{\"items\":[") +
                                        withBody(items(content(expected.back()))),
                                    false);
  std::vector<int> pipelined;
  for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1))
    pipelined.push_back(std::atoi(answers.c_str() + at + 9));
  EXPECT_EQ(pipelined, (std::vector<int>{200, 400, 200})) << answers;
  EXPECT_EQ(heldCount(), std::size_t(held));
  EXPECT_EQ(publish(items(closeItem)), 200);
  for (int i = 0; i < held; ++i) {
    EXPECT_EQ(readToEnd(*streams[i]), expected) << "stream " << i;
    EXPECT_FALSE(streams[i]->closed() || streams[i]->timedOut()) << "stream " << i << " missed its end";
  }

  std::string tally;
  for (auto [status, times] : statuses) tally += " " + std::to_string(times) + "x" + std::to_string(status);
  std::printf(
      "figure: %zu invalid publish requests refused (%s) while %d held streams got all %zu good publications "
      "and nothing else\n",
      cases.size(), tally.c_str() + 1, held, expected.size());
}

}  // namespace
