#include "gripd/fanout/send_batch.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#if GRIPD_SEND_RING
#include <liburing.h>
#endif

namespace gripd {

namespace {

constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

SendBatch::Outcome outcome(void* tag, long result) {
  if (result >= 0) return {tag, static_cast<std::size_t>(result), {}};
  if (result == -EAGAIN || result == -EWOULDBLOCK) return {tag, 0, {}};
  return {tag, 0, boost::system::error_code(static_cast<int>(-result), boost::system::system_category())};
}

#if GRIPD_SEND_RING

class KernelRing : public SendBatch::Ring {
 public:
  ~KernelRing() override {
    if (opened_) io_uring_queue_exit(&ring_);
  }

  // Every SQE of a batch is submitted even when one fails (SUBMIT_ALL,
  // Linux 5.18), so that a batch is never left half in the queue.
  bool open() {
    if (io_uring_queue_init(SendBatch::kSize, &ring_, IORING_SETUP_SUBMIT_ALL) < 0) return false;
    opened_ = true;
    io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
    bool canSend = probe && io_uring_opcode_supported(probe, IORING_OP_SEND);
    if (probe) io_uring_free_probe(probe);
    return canSend;
  }

  // A send with MSG_DONTWAIT to a full socket must complete within the
  // submit, not wait in the kernel for room: a kernel that waits would keep
  // the bytes past send() and could send them after later ones.
  bool completesAtOnce() override {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
    static const char filler[4096] = {};
    while (::send(pair[0], filler, sizeof filler, kFlags) > 0) {}
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_send(sqe, pair[0], filler, sizeof filler, kFlags);
    io_uring_cqe* cqe = nullptr;
    bool atOnce = io_uring_submit(&ring_) == 1 && io_uring_peek_cqe(&ring_, &cqe) == 0 && cqe->res == -EAGAIN;
    if (cqe) io_uring_cqe_seen(&ring_, cqe);
    // Closing the sockets ends a send still waiting; the ring goes after.
    ::close(pair[0]);
    ::close(pair[1]);
    return atOnce;
  }

  int submit(std::span<const SendBatch::Entry> sends) override {
    for (std::size_t i = 0; i < sends.size(); ++i) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
      if (!sqe) return -EBUSY;
      io_uring_prep_send(sqe, sends[i].socket, sends[i].bytes.data(), sends[i].bytes.size(), kFlags);
      io_uring_sqe_set_data64(sqe, i);
    }
    int submitted;
    do submitted = io_uring_submit_and_wait(&ring_, static_cast<unsigned>(sends.size()));
    while (submitted == -EINTR);
    return submitted;
  }

  bool complete(std::size_t& index, int& result) override {
    io_uring_cqe* cqe = nullptr;
    int err;
    do err = io_uring_wait_cqe(&ring_, &cqe);
    while (err == -EINTR);
    if (err < 0) return false;
    index = io_uring_cqe_get_data64(cqe);
    result = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    return true;
  }

 private:
  io_uring ring_{};
  bool opened_ = false;
};

#endif

}  // namespace

std::unique_ptr<SendBatch::Ring> SendBatch::openKernelRing() {
#if GRIPD_SEND_RING
  auto ring = std::make_unique<KernelRing>();
  if (ring->open()) return ring;
#endif
  return nullptr;
}

SendBatch::SendBatch(Way way) : SendBatch(way == Way::Ring ? OpenRing(openKernelRing) : OpenRing()) {}

// Closing a ring interrupts the blocking calls (those with a timeout fail
// with EINTR) of every live thread that opened it or submitted to it, as the
// kernel signals them to cancel their requests. So the ring is opened by a
// thread that ends at once, and first used by the first batch, on the thread
// that sends: the owner's other threads, such as a test's, are left alone.
SendBatch::SendBatch(const OpenRing& open) {
  if (open) std::thread([&] { ring_ = open(); }).join();
}

SendBatch::~SendBatch() = default;

void SendBatch::checkRing() {
  checked_ = true;
  if (ring_ && !ring_->completesAtOnce()) ring_.reset();
}

void SendBatch::add(int socket, std::string_view bytes, void* tag) { sends_.push_back({socket, bytes, tag}); }

// Gives the index of the first send that never reached the kernel. A ring
// that refused, fell short or broke is not trusted again.
std::size_t SendBatch::sendThroughRing() {
  for (std::size_t start = 0; start < sends_.size(); start += kSize) {
    std::span<const Entry> part(sends_.data() + start, std::min(kSize, sends_.size() - start));
    int submitted = ring_->submit(part);
    if (submitted <= 0) {
      ring_.reset();
      return start;
    }
    auto taken = std::min(static_cast<std::size_t>(submitted), part.size());
    // A send whose outcome never comes counts as failed: its response is cut
    // off rather than left to guess what the caller got.
    for (std::size_t i = 0; i < taken; ++i) outcomes_.push_back(outcome(part[i].tag, -EIO));
    for (std::size_t reaped = 0; reaped < taken; ++reaped) {
      std::size_t i = 0;
      int result = 0;
      if (!ring_->complete(i, result) || i >= taken) {
        ring_.reset();
        return start + taken;
      }
      outcomes_[start + i] = outcome(part[i].tag, result);
    }
    // Only what the kernel took is waited for; the rest never reached it.
    if (taken < part.size()) {
      ring_.reset();
      return start + taken;
    }
  }
  return sends_.size();
}

void SendBatch::sendPlain(std::size_t from) {
  for (std::size_t i = from; i < sends_.size(); ++i) {
    const Entry& entry = sends_[i];
    long result;
    do result = ::send(entry.socket, entry.bytes.data(), entry.bytes.size(), kFlags);
    while (result < 0 && errno == EINTR);
    outcomes_.push_back(outcome(entry.tag, result < 0 ? -errno : result));
  }
}

const std::vector<SendBatch::Outcome>& SendBatch::send() {
  outcomes_.clear();
  if (!checked_) checkRing();
  sendPlain(ring_ ? sendThroughRing() : 0);
  sends_.clear();
  return outcomes_;
}

}  // namespace gripd
