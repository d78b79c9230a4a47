#include "send_batch.hpp"

#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

#if GRIPD_SEND_RING

struct SendBatch::Ring {
  io_uring ring{};
  bool opened = false;

  ~Ring() {
    if (opened) io_uring_queue_exit(&ring);
  }

  // Every SQE of a batch is submitted even when one fails (SUBMIT_ALL,
  // Linux 5.18), so that a batch is never left half in the queue.
  bool open(unsigned entries) {
    if (io_uring_queue_init(entries, &ring, IORING_SETUP_SUBMIT_ALL) < 0) return false;
    opened = true;
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    bool canSend = probe && io_uring_opcode_supported(probe, IORING_OP_SEND);
    if (probe) io_uring_free_probe(probe);
    return canSend;
  }

  // A send with MSG_DONTWAIT to a full socket must complete within the
  // submit, not wait in the kernel for room: a kernel that waits would keep
  // the bytes past send() and could send them after later ones.
  bool completesAtOnce() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
    static const char filler[4096] = {};
    while (::send(pair[0], filler, sizeof filler, kFlags) > 0) {
    }
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_send(sqe, pair[0], filler, sizeof filler, kFlags);
    io_uring_cqe* cqe = nullptr;
    bool atOnce = io_uring_submit(&ring) == 1 && io_uring_peek_cqe(&ring, &cqe) == 0 && cqe->res == -EAGAIN;
    if (cqe) io_uring_cqe_seen(&ring, cqe);
    // Closing the sockets ends a send still waiting; then the ring can go.
    ::close(pair[0]);
    ::close(pair[1]);
    if (!atOnce) {
      io_uring_queue_exit(&ring);
      opened = false;
    }
    return atOnce;
  }
};

// Closing a ring interrupts the blocking calls (those with a timeout fail
// with EINTR) of every live thread that opened it or submitted to it, as the
// kernel signals them to cancel their requests. So the ring is opened by a
// thread that ends at once, and first used by the first batch, on the thread
// that sends: the owner's other threads, such as a test's, are left alone.
SendBatch::SendBatch(Way way) {
  if (way != Way::Ring) return;
  auto ring = std::make_unique<Ring>();
  bool opened = false;
  std::thread([&] { opened = ring->open(kSize); }).join();
  if (opened) ring_ = std::move(ring);
}

void SendBatch::checkRing() {
  checked_ = true;
  if (ring_ && !ring_->completesAtOnce()) ring_.reset();
}

SendBatch::RingResult SendBatch::sendThroughRing() {
  io_uring& ring = ring_->ring;
  for (std::size_t i = 0; i < sends_.size(); ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_send(sqe, sends_[i].socket, sends_[i].bytes.data(), sends_[i].bytes.size(), kFlags);
    io_uring_sqe_set_data64(sqe, i);
  }
  auto count = static_cast<unsigned>(sends_.size());
  int submitted;
  do submitted = io_uring_submit_and_wait(&ring, count);
  while (submitted == -EINTR);
  if (submitted < 0) return RingResult::NotSubmitted;
  // A send whose outcome never comes counts as failed: its response is cut
  // off rather than left to guess what the caller got.
  for (const Entry& entry : sends_) outcomes_.push_back(outcome(entry.tag, -EIO));
  for (unsigned reaped = 0; reaped < count; ++reaped) {
    io_uring_cqe* cqe = nullptr;
    int err;
    do err = io_uring_wait_cqe(&ring, &cqe);
    while (err == -EINTR);
    if (err < 0) return RingResult::Broken;
    std::size_t i = io_uring_cqe_get_data64(cqe);
    outcomes_[i] = outcome(sends_[i].tag, cqe->res);
    io_uring_cqe_seen(&ring, cqe);
  }
  return RingResult::Sent;
}

#else

struct SendBatch::Ring {};

SendBatch::SendBatch(Way) {}

void SendBatch::checkRing() { checked_ = true; }

SendBatch::RingResult SendBatch::sendThroughRing() { return RingResult::NotSubmitted; }

#endif

SendBatch::~SendBatch() = default;

void SendBatch::add(int socket, std::string_view bytes, void* tag) { sends_.push_back({socket, bytes, tag}); }

void SendBatch::sendPlain() {
  outcomes_.clear();
  for (const Entry& entry : sends_) {
    long result;
    do result = ::send(entry.socket, entry.bytes.data(), entry.bytes.size(), kFlags);
    while (result < 0 && errno == EINTR);
    outcomes_.push_back(outcome(entry.tag, result < 0 ? -errno : result));
  }
}

const std::vector<SendBatch::Outcome>& SendBatch::send() {
  outcomes_.clear();
  if (!checked_) checkRing();
  if (!sends_.empty()) {
    RingResult result = ring_ ? sendThroughRing() : RingResult::NotSubmitted;
    // A ring that failed once is not trusted again.
    if (result != RingResult::Sent) ring_.reset();
    if (result == RingResult::NotSubmitted) sendPlain();
  }
  sends_.clear();
  return outcomes_;
}

}  // namespace gripd
