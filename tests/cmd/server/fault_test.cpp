// The server program under abuse: callers that vanish by the thousand, and
// requests that are malformed, oversized or never finished, while another
// caller keeps being answered.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/limits.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"

using testsupport::Connection;
using testsupport::Process;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned short kPort = 8080;
// This is 33 bytes long. The Host field is needed: the table of bad requests below expects 400 for
// the same request without it.
const std::string kStreamRequest = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";

// Whether the connection is still open with nothing received on it.
bool heldSilently(const Connection& connection) {
  // MSG_PEEK leaves any byte in the queue for a later read, and MSG_DONTWAIT returns at once. A
  // waiting byte gives 1 and an end of stream gives 0, so both count as not held; of the errors,
  // only "nothing to read yet" counts as held.
  char byte;
  ssize_t n = recv(connection.descriptor(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Counts the entries of the process's fd directory under /proc. A directory that cannot be opened
// gives 0, which SetUp rules out for the baseline by asking for more than 0.
std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(entries, std::filesystem::directory_iterator()));
}

// How many of the server's descriptors are sockets: its listener alone
// while no caller is connected.
std::size_t openSockets(pid_t pid) {
  std::error_code ec;
  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may be closed between the listing and this read. The error code keeps that from
    // throwing, and the empty path that comes back is not counted.
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable).string().starts_with("socket:")) ++sockets;
  }
  return sockets;
}

// Waits until the server holds no more than `limit` descriptors (up to a
// minute) and returns how many it holds.
std::size_t descriptorsSettle(pid_t pid, std::size_t limit) {
  // The result of the wait is not looked at: the count taken afterwards goes back to the test, so
  // a wait that ran out shows as a number above the limit.
  testsupport::waitUntil([&] { return openDescriptors(pid) <= limit; });
  return openDescriptors(pid);
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Another caller on a persistent connection of its own: asks for /stream
// again and again on a thread of its own until stopped, and keeps every
// wait for a response.
class Caller {
 public:
  // The thread starts in the constructor and uses the other members at once, so thread_ has to
  // stay the last member declared: members are initialised in the order of their declaration.
  Caller() : connection_(kPort), thread_([this] { run(); }) {}
  ~Caller() { stop(); }

  // Ends the asking and closes the connection.
  void stop() {
    // The flag is looked at only between requests, so the join also waits for the answer in
    // progress. A second call, such as the destructor's after a test has stopped the caller
    // itself, finds nothing to join and returns.
    stopping_ = true;
    if (!thread_.joinable()) return;
    thread_.join();
    connection_.close();
  }
  // May be asked while the caller runs; the waits only once it has stopped.
  std::size_t answered() const { return answered_; }
  bool failed() const { return failed_; }
  double worstMillis() const { return waits_.empty() ? 0 : millis(*std::max_element(waits_.begin(), waits_.end())); }
  // Sorts the waits in place, which is why it is not const. With 200 waits the index is 200 * 99 /
  // 100 = 198, the second longest; with a single wait it is 0, so the index stays in range.
  double p99Millis() {
    if (waits_.empty()) return 0;
    std::sort(waits_.begin(), waits_.end());
    return millis(waits_[waits_.size() * 99 / 100]);
  }

 private:
  void run() {
    while (!stopping_) {
      auto start = Clock::now();
      connection_.send(kStreamRequest);
      std::string answer = connection_.receiveUntil("\r\n\r\n");
      // Both the status and the hold field must be there. Anything else sets failed_ and ends the
      // thread for good, so the tests look at failed() before they trust the count.
      if (!answer.starts_with("HTTP/1.1 200 OK\r\n") || answer.find("Grip-Hold: stream\r\n") == std::string::npos) {
        failed_ = true;
        return;
      }
      // Taken before the pause below, so the millisecond of sleep is not part of the wait.
      waits_.push_back(Clock::now() - start);
      ++answered_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Connection connection_;
  // Written by the caller's thread without a lock and read by the test only after stop() has
  // joined it. The counters and flags below are atomic because they are read or set while the
  // thread runs.
  std::vector<Clock::duration> waits_;
  std::atomic<std::size_t> answered_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

// Uses a new connection each time, so it shows that the server still accepts as well as answers.
void expectAnswered(const std::string& context) {
  Connection fresh(kPort);
  fresh.send(kStreamRequest);
  EXPECT_TRUE(fresh.receiveUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n")) << context;
}

class ServerFaultTest : public testing::Test {
 protected:
  void SetUp() override {
    // Comes before the server is started because a child process takes over the resource limits
    // its parent has at that moment.
    platform::raiseOpenFileLimit();
    server_ = std::make_unique<Process>(std::vector<std::string>{SERVER_BIN}, "server_fault_test");
    ASSERT_TRUE(testsupport::waitForPort(kPort)) << "server did not open port 8080";
    // The probe of the port may still be open in the server for a moment.
    ASSERT_TRUE(testsupport::waitUntil([&] { return openSockets(server_->pid()) == 1; }))
        << "the server still holds " << openSockets(server_->pid()) - 1 << " connections";
    // Taken only once the listener is the sole socket. Were the port probe still counted, the
    // baseline would be one too high and could hide one descriptor that was never given back.
    baseline_ = openDescriptors(server_->pid());
    ASSERT_GT(baseline_, 0u) << "cannot count the server's descriptors";
  }
  void TearDown() override {
    // The first newline must also be the last character, so a second line in the log fails the
    // test. The log is read before the process object is destroyed below.
    EXPECT_EQ(server_->err().find('\n'), server_->err().size() - 1) << "nothing is logged but the start line:\n"
                                                                    << server_->err();
    server_.reset();
  }

  std::unique_ptr<Process> server_;
  std::size_t baseline_ = 0;
};

// How a dropped connection goes away.
enum class Drop { AfterConnect, MidRequest, ResetAfterConnect, ResetMidRequest, ResetBeforeTheResponse };
// The first test walks through this array with a running index modulo its size, so a new way of
// dropping has to be added here as well as to the enum and the switch.
constexpr Drop kDrops[] = {Drop::AfterConnect, Drop::MidRequest, Drop::ResetAfterConnect, Drop::ResetMidRequest,
                           Drop::ResetBeforeTheResponse};

// The two mid-request ways stop at different points: one inside the name of the Host field, the
// other after a whole field line but before the blank line. ResetBeforeTheResponse sends a
// complete request, so the server may be answering a connection that is already gone.
void drop(Connection& connection, Drop how) {
  switch (how) {
    case Drop::AfterConnect:
      connection.close();
      break;
    case Drop::MidRequest:
      connection.send("GET /stream HTTP/1.1\r\nHo");
      connection.close();
      break;
    case Drop::ResetAfterConnect:
      connection.reset();
      break;
    case Drop::ResetMidRequest:
      connection.send("GET /stream HTTP/1.1\r\nHost: x\r\n");
      connection.reset();
      break;
    case Drop::ResetBeforeTheResponse:
      connection.send(kStreamRequest);
      connection.reset();
      break;
  }
}

}  // namespace

TEST_F(ServerFaultTest, TenThousandDroppedConnectionsLeaveAnotherCallerAnswered) {
  constexpr int kConnections = 10000;
  constexpr int kAtOnce = 250;  // opened together, then dropped together
  Caller caller;
  std::size_t peak = 0;
  int opened = 0;
  std::vector<Connection> batch;
  // Runs 40 rounds of 250. As 250 is a multiple of the five ways, each round drops 50 connections
  // in each way, 2000 in each way overall. The counter moves only in the dropping loop, so a
  // refusal message names the connections dropped before that round.
  while (opened < kConnections) {
    for (int i = 0; i < kAtOnce; ++i) {
      batch.emplace_back(kPort);
      ASSERT_TRUE(batch.back().connected()) << "connection " << opened << " refused";
    }
    // Read while the whole batch is open. A connect can complete before the server has accepted
    // it, so this counts what the server has taken up by then, not necessarily all 250.
    peak = std::max(peak, openDescriptors(server_->pid()));
    for (Connection& connection : batch) drop(connection, kDrops[opened++ % std::size(kDrops)]);
    batch.clear();
  }
  expectAnswered("right after the last drop");
  // Has to come before the descriptors are counted: the caller's own connection would keep the
  // server one above its baseline.
  caller.stop();
  ASSERT_FALSE(caller.failed()) << "the other caller lost its answer";
  EXPECT_GT(caller.answered(), 0u);

  std::size_t settled = descriptorsSettle(server_->pid(), baseline_);
  EXPECT_LE(settled, baseline_) << "descriptors of dropped connections are given back";
  expectAnswered("afterwards");
  std::printf(
      "figure: %d connections dropped (%d at once, 5 ways), %zu requests answered meanwhile, "
      "p99 %.1f ms, worst %.1f ms; server descriptors %zu before, %zu at most, %zu after\n",
      kConnections, kAtOnce, caller.answered(), caller.p99Millis(), caller.worstMillis(), baseline_, peak, settled);
}

TEST_F(ServerFaultTest, BadRequestsGetTheirResponseOrAreHeldWithoutHoldingUpOthers) {
  // 1100 KiB is 1,126,400 bytes, more than the 1,048,576 of one MiB.
  const std::string oversized =
      "GET /stream HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'b') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> statuses;  // of the responses in order; none: held without a response
  } cases[] = {
      {"field without a colon", "GET /stream HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", {"400 Bad Request"}},
      {"no request line", "GARBAGE\r\n\r\n", {"400 Bad Request"}},
      {"no Host", "GET /stream HTTP/1.1\r\n\r\n", {"400 Bad Request"}},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", {"400 Bad Request"}},
      {"bad length", "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n", {"400 Bad Request"}},
      {"unsupported version", "GET /stream HTTP/2.0\r\nHost: x\r\n\r\n", {"505 HTTP Version Not Supported"}},
      {"malformed version", "GET /stream HTTP/1.x\r\nHost: x\r\n\r\n", {"400 Bad Request"}},
      {"bad one after a good one", kStreamRequest + "GARBAGE\r\n\r\n", {"200 OK", "400 Bad Request"}},
      {"oversized field", oversized, {"431 Request Header Fields Too Large"}},
      {"oversized target",
       "GET /" + std::string(1100 * 1024, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       {"431 Request Header Fields Too Large"}},
      {"oversized body left unread",
       "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'b'),
       {"200 OK"}},
      {"header section never ends", "GET /stream HTTP/1.1\r\nHost: x\r\nX-Pending: 1\r\n", {}},
  };
  // Connections per case; fewer for the cases that send a megabyte each,
  // which the server has to read before it can refuse them.
  constexpr int kEach = 40;
  constexpr int kEachLarge = 10;
  Caller caller;

  // Points into the cases array, which is declared earlier and so outlives the vector of open
  // connections.
  struct Open {
    const Case* kind;
    Connection connection;
  };
  std::vector<Open> open;
  // The kinds are interleaved, not sent in blocks. Nine small kinds at 40 each and three large
  // ones at 10 each make 390 connections.
  for (int i = 0; i < kEach; ++i)
    for (const Case& c : cases)
      if (c.request.size() < 64 * 1024 || i < kEachLarge) open.push_back({&c, Connection(kPort)});
  // Everything is sent before any answer is read, so the bad requests are with the server together
  // when the fresh caller below asks.
  for (Open& o : open) {
    ASSERT_TRUE(o.connection.connected());
    o.connection.send(o.kind->request);
  }
  auto start = Clock::now();
  expectAnswered("while the bad requests are in");
  double freshMillis = millis(Clock::now() - start);
  std::size_t peak = openDescriptors(server_->pid());

  std::size_t refused = 0, held = 0;
  for (Open& o : open) {
    SCOPED_TRACE(o.kind->name);
    if (o.kind->statuses.empty()) continue;
    // Reading to the end returns only once the server closes, so this also checks that the
    // connection does not stay open after its last response.
    std::string answer = o.connection.receiveToEnd();
    std::size_t at = 0;
    for (const std::string& status : o.kind->statuses) {
      // Each search starts where the previous status was found, which enforces their order and
      // leaves the position at the last one. For the good request followed by garbage, 200 is
      // found first and 400 after it.
      at = answer.find("HTTP/1.1 " + status + "\r\n", at);
      ASSERT_NE(at, std::string::npos) << status << " in " << answer.substr(0, 200);
    }
    // Looks at the last status only, so the unread body answered with 200 is not counted. When all
    // goes as expected, 340 of the 390 are refused, 40 are held and 10 get 200.
    refused += answer.compare(at, 10, "HTTP/1.1 4") == 0 || answer.compare(at, 10, "HTTP/1.1 5") == 0;
  }
  for (const Open& o : open) {
    if (!o.kind->statuses.empty()) continue;
    EXPECT_TRUE(heldSilently(o.connection)) << "a request not yet complete is waited for";
    held += heldSilently(o.connection);
  }
  expectAnswered("with the unfinished requests still open");
  caller.stop();
  ASSERT_FALSE(caller.failed()) << "the other caller lost its answer";
  EXPECT_GT(caller.answered(), 0u);

  // The unfinished requests are still open here and would keep the server above its baseline.
  for (Open& o : open) o.connection.close();
  std::size_t settled = descriptorsSettle(server_->pid(), baseline_);
  EXPECT_LE(settled, baseline_) << "descriptors of closed connections are given back";
  expectAnswered("afterwards");
  std::printf(
      "figure: %zu bad requests at once (%zu kinds): %zu refused with their status, %zu held; "
      "another caller answered %zu times meanwhile, worst %.1f ms, a fresh one in %.1f ms; "
      "server descriptors %zu before, %zu once the fresh one was answered, %zu after\n",
      open.size(), std::size(cases), refused, held, caller.answered(), caller.worstMillis(), freshMillis, baseline_,
      peak, settled);
}

TEST_F(ServerFaultTest, ACallerThatReadsNoResponseHoldsUpOnlyItself) {
  constexpr int kRequests = 100000;
  Connection connection(kPort);
  ASSERT_TRUE(connection.connected());
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += kStreamRequest;
  std::atomic<std::size_t> sent{0};
  // Sends from a thread of its own because the socket blocks once the buffers are full, and the
  // test must go on meanwhile. At 33 bytes a request, 3.3 million bytes are to be sent.
  // MSG_NOSIGNAL turns a lost connection into an error return instead of a signal that would end
  // the test process.
  std::thread sender([&] {
    for (std::string_view rest = requests; !rest.empty();) {
      ssize_t n =
          send(connection.descriptor(), rest.data(), std::min<std::size_t>(rest.size(), 64 * 1024), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
      sent += static_cast<std::size_t>(n);
    }
  });
  // The responses back up until the server can write no more and stops
  // reading; the requests then back up until the sender stops too (or has
  // sent all).
  std::size_t before = 0;
  // Ends when two readings 100 ms apart are equal and not zero, or after about ten seconds. Asking
  // for a non-zero reading keeps a sender that has not started yet from passing as stalled.
  for (int i = 0; i < 100 && (before == 0 || before != sent); ++i) {
    before = sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Kept apart because the sender moves on as soon as the answers are read below.
  std::size_t sentWhileStalled = sent;

  Caller caller;
  auto start = Clock::now();
  expectAnswered("while one caller reads nothing");
  double freshMillis = millis(Clock::now() - start);
  // Lets the other caller collect at least 20 waits while the first one is still stalled, so its
  // worst time rests on more than one or two answers.
  testsupport::waitUntil([&] { return caller.answered() >= 20 || caller.failed(); });
  caller.stop();
  ASSERT_FALSE(caller.failed()) << "the other caller lost its answer";

  std::string answers;
  int heads = 0;
  while (heads < kRequests) {
    std::string more = connection.receiveSome();
    ASSERT_FALSE(more.empty()) << "after " << heads << " answers";
    answers += more;
    std::size_t at = 0;
    // Takes every complete header section out of what has arrived. A section cut off at the end of
    // a read stays in the string after the erase and is completed by the next read.
    for (std::size_t end; (end = answers.find("\r\n\r\n", at)) != std::string::npos; at = end + 4, ++heads) {
      std::string_view head(answers.data() + at, end + 4 - at);
      ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n") && head.find("Grip-Hold: stream\r\n") != head.npos &&
                  head.find("Content-Length: 0\r\n") != head.npos)
          << "answer " << heads << ": " << head;
    }
    answers.erase(0, at);
  }
  // Can finish now: 100000 answers mean that every request was sent and read.
  sender.join();
  EXPECT_EQ(answers, "");
  connection.close();
  std::string peak = "unknown";
  std::istringstream status(testsupport::readFile("/proc/" + std::to_string(server_->pid()) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) peak = line.substr(line.find_first_not_of(" \t", 6));
  // The peak is read from /proc while the server still runs, and stays "unknown" if the VmHWM line
  // is not found.
  std::printf(
      "figure: a caller pipelined %d requests and read nothing (%zu bytes of them taken); "
      "a fresh caller answered in %.1f ms and another %zu times, worst %.1f ms; then all %d answers "
      "arrived whole; server peak resident %s\n",
      kRequests, sentWhileStalled, freshMillis, caller.answered(), caller.worstMillis(), heads, peak.c_str());
}
