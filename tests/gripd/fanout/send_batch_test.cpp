#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
// a socket whose peer has gone (without SIGPIPE), whichever way it went.
TEST(SendBatch, EachSendReportsWholePartNoneOrFailureBothWays) {
  for (auto way : {SendBatch::Way::Ring, SendBatch::Way::Plain}) {
    SendBatch batch(way);
    Pair idle, full, small, gone;
    const std::string filler(4096, 'f');
    while (send(full.sender(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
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
    const char* name = way == SendBatch::Way::Ring ? "ring" : "plain";
    ASSERT_EQ(outcomes.size(), 4u) << name;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(outcomes[i].tag, &tags[i]) << name;
    EXPECT_EQ(outcomes[0].sent, 5u) << name;
    EXPECT_FALSE(outcomes[0].error) << name;
    EXPECT_EQ(idle.received(), "hello") << name;
    EXPECT_EQ(outcomes[1].sent, 0u) << name;
    EXPECT_FALSE(outcomes[1].error) << name;
    EXPECT_GT(outcomes[2].sent, 0u) << name;
    EXPECT_LT(outcomes[2].sent, large.size()) << name;
    EXPECT_FALSE(outcomes[2].error) << name;
    EXPECT_EQ(outcomes[3].error.value(), EPIPE) << name;
    EXPECT_TRUE(batch.empty()) << name;
    if (way == SendBatch::Way::Plain) {
      EXPECT_FALSE(batch.throughRing());
    }
    std::printf("%s: %s\n", name, batch.throughRing() ? "through an io_uring" : "one send() each");
  }
}

}  // namespace
