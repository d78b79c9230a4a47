// The proxy program under faults and load: a caller that never reads, many
// callers coming and going beside a long relay, callers leaving in the middle
// of their own body, an upstream that resets its connection in the middle of
// a body or fails before its header. Each test prints one "figure: " line.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/large_field.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Connection;
using testsupport::Message;

// The proxy is started without arguments, so these two numbers must match the ports the program
// itself uses. Being fixed, they also keep two of these tests from running at once on one machine.
constexpr int proxyPort = 8081;
constexpr int upstreamPort = 7999;

// A connection of the test's, and for one the upstream accepted, the
// request the proxy sent on it.
struct Peer {
  Connection socket;
  // Stays empty for a caller, and for an accept that found no connection.
  Message request;
};

// A small receive buffer makes the caller's window fill early, which is how the stalling test
// blocks the proxy's writes after few bytes.
Peer caller(int receiveBuffer = 0) { return Peer{Connection(proxyPort, receiveBuffer), {}}; }

// The scripted upstream on port 7999.
class Upstream {
 public:
  bool valid() const { return listener_.valid(); }

  // The proxy's next exchange with its request read (only its header when
  // the body is to be read bit by bit); not connected when none came.
  Peer accept(bool headerOnly = false) {
    Peer peer{listener_.accept(), {}};
    // Reading a whole request would wait for the end of its body. When a caller leaves halfway
    // that end never comes, so such a test takes the header here and fetches the body bytes
    // itself.
    if (peer.socket.connected()) peer.request = headerOnly ? peer.socket.readHeader() : readRequest(peer.socket);
    return peer;
  }

 private:
  testsupport::Listener listener_{upstreamPort};
};

// The name travels through the proxy in X-Caller, so the upstream side can tell which caller an
// accepted connection belongs to.
std::string request(const std::string& name) {
  return "GET /foo-proxy HTTP/1.1\r\nHost: rig\r\nX-Caller: " + name + "\r\n\r\n";
}

// With neither a Content-Length nor chunked coding, the body runs until the upstream closes.
// Closing the upstream socket after this header is therefore a clean end, not a cut.
const std::string streamHeader = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

// Numbered lines of varied lengths, each without its line feed.
std::vector<std::string> numberedLines(const std::string& tag, int count, std::size_t width) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    std::string line = tag + " " + std::to_string(i) + " ";
    lines.push_back(line + std::string(static_cast<std::size_t>(i) * 7 % width, static_cast<char>('a' + i % 26)));
  }
  return lines;
}

// Joins the half-open range from..to, giving each line its line feed back. An end past the last
// line is clamped, so a final batch may be short or empty.
std::string joined(const std::vector<std::string>& lines, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  std::string out;
  for (std::size_t i = from; i < std::min(to, lines.size()); ++i) out += lines[i] + "\n";
  return out;
}

// Counts matches that do not overlap, since the search resumes behind the match. The text looked
// for must not be empty, or the position would never move.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A sanitizer's allocator keeps freed memory aside for a while, so that the
// resident size grows with the bytes relayed rather than with those held.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool residentSizeMeaningful = false;
#else
// Gates the limit on memory growth alone; the sizes are still sampled and printed.
constexpr bool residentSizeMeaningful = true;
#endif

// Returns kB, or -1 when the process has no status file or no such line. The number is parsed past
// the leading blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code ignored;
  // On an error this constructor yields the end iterator instead of throwing, so a process that is
  // gone counts as 0 descriptors.
  auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
  return static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Each test gets a newly started proxy, so log lines can be counted from zero. Tests talk to it as
// callers through caller() and as its upstream through accept(), then compare what both ends and
// the two output streams show.
class ProxyFaults : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(upstream.valid());
    // Starting the process does not mean that it listens yet; a caller connecting too early would
    // be refused.
    ASSERT_TRUE(testsupport::waitForPort(proxyPort)) << proxy.err();
  }

  // Runs while the proxy member still exists, so a crash fails the test even if all its own checks
  // passed.
  void TearDown() override { EXPECT_TRUE(running()) << "the proxy ended on its own:\n" << proxy.err(); }

  // Asks without reaping, so that the process is still stopped by its pid.
  bool running() const {
    // Zeroed beforehand, because the answer is read from si_pid: it stays 0 while the child has
    // not exited. WNOWAIT leaves an exited child waitable, and WNOHANG keeps the call from
    // blocking.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(proxy.pid()), &info, WEXITED | WNOHANG | WNOWAIT);
    return info.si_pid == 0;
  }

  // The last line on standard error without its time of day.
  std::string lastLogLine() const {
    std::string err = proxy.err();
    if (err.ends_with('\n')) err.pop_back();
    // With a single line rfind returns npos, and npos + 1 wraps to 0, so the whole text is taken.
    std::string line = err.substr(err.rfind('\n') + 1);
    // The time prefix is 9 characters: "15:04:05 making request" becomes "making request". The
    // clamp matters because substr throws when the start lies beyond the end.
    return line.substr(std::min<std::size_t>(9, line.size()));
  }

  // Lines logged as "failed to read bytes: <error>", in order.
  std::vector<std::string> readFailures() const {
    // Keeps just the text behind the mark, so "15:04:05 failed to read bytes: EOF" yields "EOF"
    // and tests can compare causes without the time.
    std::vector<std::string> errors;
    std::istringstream err(proxy.err());
    const std::string mark = "failed to read bytes: ";
    for (std::string line; std::getline(err, line);) {
      auto at = line.find(mark);
      if (at != std::string::npos) errors.push_back(line.substr(at + mark.size()));
    }
    return errors;
  }

  // Declared before the proxy and so built first: the upstream port is already listening when the
  // program starts, and it is closed after the proxy member is destroyed.
  Upstream upstream;
  testsupport::Process proxy{{PROXY_BINARY}, "proxy-faults"};
};

// Checks backpressure from end to end: a full caller window must stop the proxy's writes, then its
// reads, and finally the upstream's sends, without slowing another relay or piling up memory.
TEST_F(ProxyFaults, ACallerThatNeverReadsHoldsBackOnlyItsOwnUpstream) {
  long residentBefore = residentKb(proxy.pid());
  Peer stalled = caller(4096);
  ASSERT_TRUE(stalled.socket.connected());
  stalled.socket.send(request("stalled"));
  Peer stalledUpstream = upstream.accept();
  ASSERT_TRUE(stalledUpstream.socket.connected());

  // Far more than every socket buffer on the way can hold: the upstream
  // must find the proxy no longer reading long before the end.
  std::string offered;
  // Each line is 160 bytes plus the digits of its number, so 64 MB takes about 400,000 of them.
  for (int i = 0; offered.size() < (64u << 20); ++i)
    offered += "stalled " + std::to_string(i) + " " + std::string(150, 's') + "\n";
  std::size_t taken = stalledUpstream.socket.sendUntilStalled(streamHeader + offered, 1s);
  // Half is a loose bound, since kernels size socket buffers differently. The 38 header bytes
  // included in the count do not matter at this scale.
  EXPECT_LT(taken, offered.size() / 2) << "the proxy kept reading for a caller that reads nothing";

  // Meanwhile another relay goes on whole, and the proxy's memory stays
  // where it was.
  Peer other = caller();
  other.socket.send(request("other"));
  Peer otherUpstream = upstream.accept();
  ASSERT_TRUE(otherUpstream.socket.connected());
  // Atomic because the main thread clears it while the sampler polls it. The peak beside it is a
  // plain long, touched by the sampler alone until the join.
  std::atomic<bool> relaying = true;
  long residentPeak = residentBefore;
  std::thread sampler([&] {
    while (relaying) {
      residentPeak = std::max(residentPeak, residentKb(proxy.pid()));
      std::this_thread::sleep_for(10ms);
    }
  });
  const std::vector<std::string> lines = numberedLines("other", 20000, 300);
  // Sends from its own thread because about 3 MB may not fit in the socket buffers: sending and
  // then reading on one thread could block for good.
  std::thread sender([&] {
    otherUpstream.socket.send(streamHeader + joined(lines));
    otherUpstream.socket.close();
  });
  auto got = readResponse(other.socket);
  // Both threads are joined before the first ASSERT below. An ASSERT returns from the test, and
  // destroying a thread that is still joinable would terminate the whole test program.
  sender.join();
  relaying = false;
  sampler.join();
  ASSERT_TRUE(got.arrived);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.body, joined(lines));
  // One chunk per line can be expected because the longest line here is little over 300 bytes, far
  // below the 4096 at which the proxy splits.
  EXPECT_EQ(got.chunks.size(), lines.size());
  long residentAfter = residentKb(proxy.pid());
  residentPeak = std::max(residentPeak, residentAfter);
  if (residentSizeMeaningful) {
    // The limit is 16 MB, in kB, against 64 MB offered: a proxy that stored the stalled stream
    // instead of holding it back would go past it.
    EXPECT_LT(residentPeak - residentBefore, 16 * 1024) << "kB more resident while one caller stalls";
  }

  // The stalled caller leaving cancels its upstream exchange.
  stalled.socket.close();
  EXPECT_TRUE(stalledUpstream.socket.closedByPeer()) << "the stalled relay's upstream was never let go";
  EXPECT_TRUE(testsupport::waitUntil([&] {
    // Exactly one, since the other relay ended with its upstream's close and so does not log a
    // cancellation.
    return count(proxy.err(), "failed to read bytes: context canceled\n") == 1;
  })) << proxy.err();

  std::printf(
      "figure: a caller that never reads let the upstream send %.1f of %.1f MB; meanwhile %zu lines relayed "
      "intact to another caller; proxy VmRSS %ld kB before, %ld kB peak\n",
      taken / 1e6, offered.size() / 1e6, lines.size(), residentBefore, residentPeak);
}

TEST_F(ProxyFaults, CallersComingAndGoingLeaveALongRelayWhole) {
  // Taken before the first caller connects, so it is the level the proxy must return to once all
  // of them are gone.
  std::size_t descriptorsBefore = openDescriptors(proxy.pid());
  Peer longCaller = caller();
  longCaller.socket.send(request("long"));
  // Accepted before the churn begins, so that the connections accepted later can only belong to
  // the waves.
  Peer longUpstream = upstream.accept();
  ASSERT_TRUE(longUpstream.socket.connected());
  longUpstream.socket.send(streamHeader);

  // The long relay's upstream sends small batches until the churn is over;
  // its caller reads them as they come.
  std::atomic<bool> churnOver = false;
  constexpr int batch = 50;
  constexpr int maxLines = 100000;
  const std::vector<std::string> lines = numberedLines("long", maxLines, 200);
  // Not atomic: the sender thread alone changes it, and the test reads it after joining that
  // thread.
  int linesSent = 0;
  std::thread longSender([&] {
    while (linesSent < maxLines && (!churnOver || linesSent < 5000)) {
      longUpstream.socket.send(joined(lines, linesSent, linesSent + batch));
      linesSent += batch;
      std::this_thread::sleep_for(1ms);
    }
    longUpstream.socket.close();
  });
  Message longGot;
  std::thread longReader([&] { longGot = readResponse(longCaller.socket); });

  // Waves of callers held at once, each leaving in its own way.
  enum class Leaves { BeforeTheResponse, Closing, Resetting, WithTheUpstream };
  // Twenty callers hold each remainder of 4 five times, so each way of leaving occurs 5 times per
  // wave and 25 times in all.
  constexpr int waves = 5;
  constexpr int perWave = 20;
  std::map<Leaves, int> left;
  auto started = Clock::now();
  // A lambda so that a failing ASSERT leaves the churn and not the test: the code after it still
  // runs, tells the long sender to stop and joins both threads.
  auto churn = [&] {
    for (int wave = 0; wave < waves; ++wave) {
      std::vector<Peer> callers(perWave);
      for (int i = 0; i < perWave; ++i) {
        callers[i] = caller();
        ASSERT_TRUE(callers[i].socket.connected());
        callers[i].socket.send(request(std::to_string(i)));
      }
      std::vector<Peer> upstreams(perWave);
      for (int i = 0; i < perWave; ++i) {
        Peer exchange = upstream.accept();
        ASSERT_TRUE(exchange.socket.connected()) << "wave " << wave;
        // The proxy's connections may arrive in another order than the callers' requests. The
        // number in X-Caller puts each exchange at its caller's index, so that callers[i] and
        // upstreams[i] are the two ends of one relay.
        int id = std::stoi(exchange.request.field("x-caller"));
        upstreams[id] = std::move(exchange);
      }
      for (int i = 0; i < perWave; ++i) {
        // The wave shifts the pattern, so the same index leaves differently next time: caller 2
        // goes with its upstream in wave 1 (3 % 4 = 3) and before the response in wave 2 (4 % 4 =
        // 0).
        auto leaves = static_cast<Leaves>((wave + i) % 4);
        if (leaves != Leaves::BeforeTheResponse)
          upstreams[i].socket.send(streamHeader + "hello " + std::to_string(i) + "\n");
      }
      for (int i = 0; i < perWave; ++i) {
        auto leaves = static_cast<Leaves>((wave + i) % 4);
        ++left[leaves];
        if (leaves != Leaves::BeforeTheResponse) {
          // Having read the first line proves that the relay is under way, so what follows tests
          // leaving in mid-stream.
          ASSERT_TRUE(callers[i].socket.readHeader().arrived);
          EXPECT_EQ(callers[i].socket.readChunk(), "hello " + std::to_string(i) + "\n");
        }
        if (leaves == Leaves::Resetting) {
          callers[i].socket.reset();
        } else if (leaves == Leaves::WithTheUpstream) {
          upstreams[i].socket.close();
          // An empty chunk is the regular end of the body; a cut stream would give no value at
          // all.
          EXPECT_EQ(callers[i].socket.readChunk(), "") << "the terminating chunk";
        } else {
          callers[i].socket.close();
        }
      }
      for (int i = 0; i < perWave; ++i) {
        // The test closed this upstream socket itself, so there is no close by the proxy to wait
        // for.
        if (static_cast<Leaves>((wave + i) % 4) == Leaves::WithTheUpstream) continue;
        EXPECT_TRUE(upstreams[i].socket.closedByPeer())
            << "wave " << wave << " caller " << i << ": upstream still held";
      }
    }
  };
  churn();
  long churnMs = millisecondsSince(started);
  churnOver = true;
  longSender.join();
  longReader.join();

  ASSERT_TRUE(longGot.arrived);
  EXPECT_TRUE(longGot.complete);
  // Each line is shorter than 200 letters plus its tag and number, so one chunk per line sent is
  // the exact count.
  EXPECT_EQ(longGot.chunks.size(), static_cast<std::size_t>(linesSent));
  EXPECT_TRUE(longGot.body == joined(lines, 0, linesSent)) << "the long relay lost or changed lines";

  const int callers = waves * perWave;
  // The 100 callers of the waves and the long relay make 101 handlers.
  EXPECT_TRUE(testsupport::waitUntil([&] { return count(proxy.out(), "left handler func\n") == callers + 1u; }))
      << proxy.out();
  std::vector<std::string> failures = readFailures();
  // 100 - 25 = 75 callers left on their own, those who went before the response included. The
  // other 25, and the long relay, saw their upstream close and count as EOF below, 26 in all.
  EXPECT_EQ(std::ranges::count(failures, "context canceled"), callers - left[Leaves::WithTheUpstream]);
  EXPECT_EQ(std::ranges::count(failures, "EOF"), left[Leaves::WithTheUpstream] + 1);
  // The baseline was taken before this connection existed, so it has to go too before the count
  // can fall back.
  longCaller.socket.close();
  EXPECT_TRUE(testsupport::waitUntil([&] { return openDescriptors(proxy.pid()) <= descriptorsBefore; }))
      << openDescriptors(proxy.pid()) << " descriptors open in the proxy, " << descriptorsBefore << " before";

  std::printf(
      "figure: %d callers came and went in %ld ms (%d before the answer, %d closed, %d reset, %d ended by the "
      "upstream) during one relay of %d lines, all delivered in order; %zu descriptors open in the proxy after, "
      "%zu before\n",
      callers, churnMs, left[Leaves::BeforeTheResponse], left[Leaves::Closing], left[Leaves::Resetting],
      left[Leaves::WithTheUpstream], linesSent, openDescriptors(proxy.pid()), descriptorsBefore);
}

// Here the proxy is still forwarding a request body when its caller vanishes, so it has to notice
// the loss on the side it reads from and give up an exchange that has no response yet.
TEST_F(ProxyFaults, ACallerLeavingInTheMiddleOfItsBodyLetsGoOfTheUpstream) {
  struct Case {
    const char* name;
    std::string head;
    std::string firstPart;  // of the body, as the upstream must see it
    bool resets;
  };
  // None of the bodies is ever finished: the chunked ones lack the closing zero chunk, the others
  // deliver 8 of 1000 bytes. The chunked parts keep their framing, because the upstream side
  // compares raw bytes.
  const std::vector<Case> cases = {
      {"chunked body, caller closes", "POST /foo-proxy HTTP/1.1\r\nHost: rig\r\nTransfer-Encoding: chunked\r\n\r\n",
       testsupport::chunk("part one"), false},
      {"chunked body, caller resets", "POST /foo-proxy HTTP/1.1\r\nHost: rig\r\nTransfer-Encoding: chunked\r\n\r\n",
       testsupport::chunk("part one"), true},
      {"body of known length, caller closes", "POST /foo-proxy HTTP/1.1\r\nHost: rig\r\nContent-Length: 1000\r\n\r\n",
       "part one", false},
      {"body of known length, caller resets", "PUT /foo-proxy HTTP/1.1\r\nHost: rig\r\nContent-Length: 1000\r\n\r\n",
       "part one", true},
  };
  std::string logged;
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    Peer client = caller();
    client.socket.send(c.head + c.firstPart);
    Peer exchange = upstream.accept(true);
    ASSERT_TRUE(exchange.socket.connected()) << c.name;
    // Receiving this before the caller leaves shows that the proxy passes a body on as it arrives
    // rather than collecting it first.
    EXPECT_EQ(exchange.socket.receiveExactly(c.firstPart.size()), c.firstPart) << c.name;
    if (c.resets) {
      client.socket.reset();
    } else {
      client.socket.close();
    }
    EXPECT_TRUE(exchange.socket.closedByPeer()) << c.name << ": the upstream exchange must end with its caller";
    // One handler leaves per case, so case n brings the count to n + 1. Waiting for it keeps the
    // log line taken next from being that of an earlier case.
    ASSERT_TRUE(testsupport::waitUntil([&] { return count(proxy.out(), "left handler func\n") == n + 1; })) << c.name;
    logged += std::string(n ? "; " : "") + c.name + ": " + lastLogLine();
  }

  std::printf("figure: %zu callers left in the middle of their body and each upstream exchange ended; logged: %s\n",
              cases.size(), logged.c_str());
}

// Once the 200 and some chunks are out, the proxy can no longer change the status. Leaving out the
// terminating chunk is what tells the caller that the body is incomplete.
TEST_F(ProxyFaults, AnUpstreamResetCutsTheCallerWithoutAnEnd) {
  std::vector<std::string> gzipLines = numberedLines("zipped", 2000, 100);
  std::string zipped = testsupport::gzip(joined(gzipLines));
  struct Case {
    const char* name;
    std::string before;             // sent, then the caller reads its first line
    std::string after;              // sent right before the reset
    std::vector<std::string> tail;  // what may still reach the caller, in this order
  };
  const std::string chunkedHeader = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "10" is a hexadecimal size, 16 bytes, of which 10 are sent: "second\n" and "thi". The
  // unfinished piece may still be relayed, with a line feed added, hence "thi\n". The body of
  // known length stops after 15 of its 100 bytes, and the gzip stream after half.
  const std::vector<Case> cases = {
      {"inside a chunk's data",
       chunkedHeader + testsupport::chunk("first\n"),
       "10\r\nsecond\nthi",
       {"second\n", "thi\n"}},
      {"inside a chunk-size line", chunkedHeader + testsupport::chunk("first\n"), "1", {}},
      {"between chunks", chunkedHeader + testsupport::chunk("first\n"), testsupport::chunk("second\n"), {"second\n"}},
      {"inside a body of known length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst\n",
       "second\nth",
       {"second\n", "th\n"}},
      {"inside a gzip stream",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(zipped.size()) + "\r\n\r\n" +
           zipped.substr(0, zipped.size() / 2),
       "",
       {}},
  };
  std::string logged;
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    Peer client = caller();
    client.socket.send(request("reset"));
    Peer exchange = upstream.accept();
    ASSERT_TRUE(exchange.socket.connected()) << c.name;
    exchange.socket.send(c.before);
    ASSERT_TRUE(client.socket.readHeader().arrived) << c.name;
    // Only the gzip case sends nothing more before its reset, so an empty `after` identifies it.
    bool zippedCase = c.after.empty();
    // Read before the reset, so that the reset hits a relay that has already delivered something.
    // The gzip case arrives decoded, since this caller did not ask for an encoding.
    EXPECT_EQ(client.socket.readChunk(), zippedCase ? gzipLines[0] + "\n" : "first\n") << c.name;
    exchange.socket.send(c.after);
    // A reset may discard bytes the proxy has not read yet. How much of the tail arrives is
    // therefore left open, and the checks accept any leading part of it.
    exchange.socket.reset();

    std::vector<std::string> tail;
    std::optional<std::string> chunk;
    while ((chunk = client.socket.readChunk()) && !chunk->empty()) tail.push_back(*chunk);
    EXPECT_EQ(chunk, std::nullopt) << c.name << ": a cut stream must not end with the terminating chunk";
    EXPECT_TRUE(client.socket.closedByPeer()) << c.name;
    if (zippedCase) {
      // The last line may be the piece that was decoded before the reset.
      ASSERT_LT(tail.size(), gzipLines.size()) << c.name;
      for (std::size_t i = 0; i + 1 < tail.size(); ++i) EXPECT_EQ(tail[i], gzipLines[i + 1] + "\n") << c.name;
      if (!tail.empty()) {
        std::string last = tail.back().substr(0, tail.back().size() - 1);
        EXPECT_TRUE(gzipLines[tail.size()].starts_with(last)) << c.name << ": " << last;
      }
    } else {
      // Also guards std::equal below, which walks the expected tail for as many items as were
      // received.
      ASSERT_LE(tail.size(), c.tail.size()) << c.name;
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), c.tail.begin())) << c.name;
    }

    // Each case logs one read failure, so the newest belongs to this case once n + 1 are there.
    ASSERT_TRUE(testsupport::waitUntil([&] { return readFailures().size() == n + 1; })) << c.name << "\n"
                                                                                        << proxy.err();
    std::string error = readFailures().back();
    EXPECT_NE(error, "EOF") << c.name << ": a reset reported as a clean end";
    EXPECT_NE(error, "context canceled") << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    logged += std::string(n ? "; " : "") + c.name + ": " + error;
  }

  // Serving goes on.
  Peer client = caller();
  client.socket.send(request("after"));
  Peer exchange = upstream.accept();
  ASSERT_TRUE(exchange.socket.connected());
  exchange.socket.send(streamHeader + "still here\n");
  exchange.socket.close();
  auto got = readResponse(client.socket);
  ASSERT_TRUE(got.arrived);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.body, "still here\n");

  std::printf(
      "figure: %zu upstream resets cut their callers without a terminating chunk, serving went on; logged: %s\n",
      cases.size(), logged.c_str());
}

// As long as nothing has gone to the caller, the proxy can still choose the status. A failure this
// early must give a complete 502 answer, unlike the cuts in the test above.
TEST_F(ProxyFaults, AnUpstreamFailingBeforeItsHeaderIsABadGateway) {
  struct Case {
    const char* name;
    std::string sent;  // before the upstream goes
    bool resets;       // otherwise it closes
  };
  // The endings cover no byte at all, a cut within the status line, a cut within the fields, and
  // text that is not HTTP.
  const std::vector<Case> cases = {
      {"closes before a byte", "", false},
      {"resets before a byte", "", true},
      {"resets inside the status line", "HTTP/1.1 20", true},
      {"resets inside the fields", "HTTP/1.1 200 OK\r\nContent-Ty", true},
      {"closes inside the fields", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", false},
      {"sends no HTTP at all", "SSH-2.0-nothing-like-http\r\n\r\n", false},
  };
  std::string logged;
  for (const Case& c : cases) {
    Peer client = caller();
    client.socket.send(request("early"));
    Peer exchange = upstream.accept();
    ASSERT_TRUE(exchange.socket.connected()) << c.name;
    exchange.socket.send(c.sent);
    if (c.resets) {
      exchange.socket.reset();
    } else {
      exchange.socket.close();
    }
    auto got = readResponse(client.socket);
    ASSERT_TRUE(got.arrived) << c.name;
    EXPECT_EQ(got.startLine, "HTTP/1.1 502 Bad Gateway") << c.name;
    EXPECT_FALSE(got.body.empty()) << c.name;
    // The error is the line after "making request".
    std::string err = proxy.err();
    // The cases run one after another, so the last occurrence belongs to the current one.
    auto making = err.rfind("making request\n");
    ASSERT_NE(making, std::string::npos) << err;
    // The mark is 15 characters long with its line feed. If it starts at 100 and the next line
    // ends at 160, this takes the 45 characters from 115 on.
    std::string line = err.substr(making + 15, err.find('\n', making + 15) - making - 15);
    EXPECT_FALSE(line.empty()) << c.name;
    logged +=
        std::string(logged.empty() ? "" : "; ") + c.name + ": " + line.substr(std::min<std::size_t>(9, line.size()));
  }
  EXPECT_TRUE(readFailures().empty()) << "no relay began";

  std::printf("figure: %zu upstreams failing before their head each gave their caller a 502; logged: %s\n",
              cases.size(), logged.c_str());
}

// A field the proxy cannot take, from the upstream or from a caller, ends
// that one exchange (it ended the program, exit 134); the proxy serves on.
TEST_F(ProxyFaults, AFieldOverTheLimitEndsOnlyItsOwnRelay) {
  // All sizes go to the same proxy process, so each further round also shows that it survived the
  // one before.
  for (std::size_t size : testsupport::kLargeFieldSizes) {
    SCOPED_TRACE(size);
    Peer client = caller();
    client.socket.send(request("large"));
    Peer exchange = upstream.accept();
    ASSERT_TRUE(exchange.socket.connected());
    exchange.socket.send(testsupport::responseWithLargeField(size));
    auto got = readResponse(client.socket);
    EXPECT_EQ(got.startLine, "HTTP/1.1 502 Bad Gateway");
    // Which limit is reported depends on the size: the one on the whole header when the field
    // alone goes past it, otherwise the one on a single field, with the field's name and length.
    std::string cause = testsupport::overHeaderLimit(size) ? "header longer than 1048576 bytes"
                                                           : "header field \"X-Large\" of " + std::to_string(size) +
                                                                 " bytes is longer than the limit of 65533";
    EXPECT_TRUE(testsupport::waitUntil([&] { return proxy.err().find(cause) != std::string::npos; })) << proxy.err();

    Connection large(proxyPort);
    large.send("GET /foo-proxy HTTP/1.1\r\nHost: rig\r\n" + testsupport::largeField(size) + "\r\n");
    // The opposite direction: the proxy itself refuses the caller's oversized field with 431, and
    // the test accepts no upstream connection for it.
    EXPECT_EQ(testsupport::readResponse(large).status, 431);
  }
  EXPECT_TRUE(readFailures().empty()) << "no relay began";
}

}  // namespace
