#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "gripd/fanout/send_batch.hpp"

namespace {

using gripd::SendBatch;

struct Pair {
  int ends[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); }
  ~Pair() {
    for (int fd : ends)
      if (fd >= 0) close(fd);
  }
  int sender() const { return ends[0]; }
  std::string received() const {
    std::string bytes(1 << 16, '\0');
    long n = recv(ends[1], bytes.data(), bytes.size(), MSG_DONTWAIT);
    return bytes.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
};

// Each send of a batch reports what a plain non-blocking send would: all of
// it, a part, nothing from a full socket (not an error), or the failure of
// a socket whose peer has gone (without SIGPIPE).
void expectEachSendReportsWholePartNoneOrFailure(SendBatch& batch) {
  Pair idle, full, small, gone;
  const std::string filler(4096, 'f');
  while (send(full.sender(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) {}
  int size = 4096;
  ASSERT_EQ(setsockopt(small.sender(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  close(gone.ends[1]);
  gone.ends[1] = -1;

  const std::string large(1 << 20, 'l');
  int tags[4];
  batch.add(idle.sender(), "hello", &tags[0]);
  batch.add(full.sender(), "x", &tags[1]);
  batch.add(small.sender(), large, &tags[2]);
  batch.add(gone.sender(), "lost", &tags[3]);
  const auto& outcomes = batch.send();
  ASSERT_EQ(outcomes.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(outcomes[i].tag, &tags[i]);
  EXPECT_EQ(outcomes[0].sent, 5u);
  EXPECT_FALSE(outcomes[0].error);
  EXPECT_EQ(idle.received(), "hello");
  EXPECT_EQ(outcomes[1].sent, 0u);
  EXPECT_FALSE(outcomes[1].error);
  EXPECT_GT(outcomes[2].sent, 0u);
  EXPECT_LT(outcomes[2].sent, large.size());
  EXPECT_FALSE(outcomes[2].error);
  EXPECT_EQ(outcomes[3].error.value(), EPIPE);
  EXPECT_TRUE(batch.empty());
}

// More sends than the ring takes at once, added without a look at full():
// every one goes out once, with its outcome in the order added.
void expectMoreSendsThanOneBatchHolds(SendBatch& batch) {
  constexpr std::size_t kSends = 2 * SendBatch::kSize + 100;
  std::vector<Pair> pairs(8);
  std::vector<int> tags(kSends);
  for (std::size_t i = 0; i < kSends; ++i) batch.add(pairs[i % pairs.size()].sender(), "x", &tags[i]);
  const auto& outcomes = batch.send();
  ASSERT_EQ(outcomes.size(), kSends);
  for (std::size_t i = 0; i < kSends; ++i) {
    EXPECT_EQ(outcomes[i].tag, &tags[i]);
    EXPECT_EQ(outcomes[i].sent, 1u) << i;
  }
  for (const Pair& pair : pairs) EXPECT_EQ(pair.received().size(), kSends / pairs.size() + (&pair - pairs.data() < 4));
}

// The kernel's ring, where it grants one and completes a would-block send at once.
class KernelRing : public testing::Test {
 protected:
  void SetUp() override {
    batch_.send();
    if (!batch_.throughRing())
      GTEST_SKIP() << "no io_uring here: built without liburing, or the kernel refuses a ring "
                      "(containers often do) or lets a non-blocking send wait";
  }
  SendBatch batch_{SendBatch::Way::Ring};
};

TEST_F(KernelRing, EachSendReportsWholePartNoneOrFailure) {
  expectEachSendReportsWholePartNoneOrFailure(batch_);
  EXPECT_TRUE(batch_.throughRing());
}

TEST_F(KernelRing, MoreSendsThanOneBatchHolds) {
  expectMoreSendsThanOneBatchHolds(batch_);
  EXPECT_TRUE(batch_.throughRing());
}

TEST(PlainSends, EachSendReportsWholePartNoneOrFailure) {
  SendBatch batch(SendBatch::Way::Plain);
  expectEachSendReportsWholePartNoneOrFailure(batch);
  EXPECT_FALSE(batch.throughRing());
}

// A ring that sends with plain send() calls and fails as it is told to: it
// takes at most `takes` sends per submit, answers `completions` completions
// in all before it breaks, and may fail the would-block probe.
struct Script {
  bool atOnce = true;
  int takes = static_cast<int>(SendBatch::kSize);
  int completions = 1 << 30;
};

class ScriptedRing : public SendBatch::Ring {
 public:
  ScriptedRing(Script script, int& submits) : script_(script), submits_(submits) {}
  bool completesAtOnce() override { return script_.atOnce; }
  int submit(std::span<const SendBatch::Entry> sends) override {
    ++submits_;
    EXPECT_LE(sends.size(), SendBatch::kSize);
    std::size_t taken = std::min<std::size_t>(sends.size(), script_.takes);
    for (std::size_t i = 0; i < taken; ++i) {
      long n = ::send(sends[i].socket, sends[i].bytes.data(), sends[i].bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      done_.emplace_back(i, n < 0 ? -errno : static_cast<int>(n));
    }
    return static_cast<int>(taken);
  }
  bool complete(std::size_t& index, int& result) override {
    if (done_.empty() || script_.completions-- <= 0) return false;
    std::tie(index, result) = done_.front();
    done_.pop_front();
    return true;
  }

 private:
  Script script_;
  int& submits_;
  std::deque<std::pair<std::size_t, int>> done_;
};

// Each way a ring can fail still sends every added send exactly once (a send
// the kernel took whose completion never came counts as failed), drops the
// ring, and never waits for a completion that will not come.
TEST(SendBatchFallback, EachFailureSendsTheRestPlainAndDropsTheRing) {
  struct Case {
    const char* name;
    bool refused;
    Script script;
    int sends;
    std::size_t failed;  // sends the ring took but never completed
    int submits;         // submits before the ring was dropped
  };
  const Case cases[] = {
      {"refused ring", true, {}, 5, 0, 0},
      {"would-block send waits", false, {.atOnce = false}, 5, 0, 0},
      {"short submit", false, {.takes = 2}, 5, 0, 1},
      {"nothing submitted", false, {.takes = 0}, 5, 0, 1},
      {"broken after one completion", false, {.completions = 1}, 5, 4, 1},
      {"broken in the second part", false, {.completions = 1100}, 2100, 948, 2},
      {"healthy over three parts", false, {}, 2100, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int submits = 0;
    SendBatch batch([&]() -> std::unique_ptr<SendBatch::Ring> {
      if (c.refused) return nullptr;
      return std::make_unique<ScriptedRing>(c.script, submits);
    });
    std::vector<Pair> pairs(c.sends < 8 ? c.sends : 8);
    std::vector<int> tags(c.sends);
    for (int i = 0; i < c.sends; ++i) batch.add(pairs[i % pairs.size()].sender(), "x", &tags[i]);
    const auto& outcomes = batch.send();
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(c.sends));
    std::size_t failed = 0;
    for (int i = 0; i < c.sends; ++i) {
      EXPECT_EQ(outcomes[i].tag, &tags[i]);
      if (outcomes[i].error) {
        EXPECT_EQ(outcomes[i].error.value(), EIO);
        ++failed;
      } else {
        EXPECT_EQ(outcomes[i].sent, 1u) << i;
      }
    }
    EXPECT_EQ(failed, c.failed);
    std::size_t received = 0;
    for (const Pair& pair : pairs) received += pair.received().size();
    EXPECT_EQ(received, static_cast<std::size_t>(c.sends)) << "each send went out once";
    EXPECT_EQ(submits, c.submits);
    bool healthy = !c.refused && c.script.atOnce && c.script.takes >= static_cast<int>(SendBatch::kSize) &&
                   c.script.completions >= c.sends;
    EXPECT_EQ(batch.throughRing(), healthy);
  }
}

// With the scripted ring the sends beyond one batch also reach each socket
// as a plain send would, whatever the kernel here allows.
TEST(SendBatchFallback, MoreSendsThanOneBatchHolds) {
  int submits = 0;
  SendBatch batch([&] { return std::make_unique<ScriptedRing>(Script{}, submits); });
  expectMoreSendsThanOneBatchHolds(batch);
  EXPECT_EQ(submits, 3);
  EXPECT_TRUE(batch.throughRing());
}

}  // namespace
