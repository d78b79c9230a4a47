#pragma once

// Non-blocking sends to many sockets, handed to the kernel together. A
// publication that finds thousands of streams idle makes one send on each;
// on a machine where each system call's entry and exit is dear (page-table
// isolation), one io_uring_enter for a batch of sends costs less than a
// send() each (bench/fanout.sh). The ring's sends carry MSG_DONTWAIT, so a
// socket that would block completes at once with EAGAIN instead of waiting
// in the kernel, and a short send completes with what it took: each send's
// outcome is known when send() returns, as with a plain non-blocking send,
// and the bytes need not outlive it.
//
// Where liburing is missing at build time, with the CMake option
// PLAIN_BATCH_SENDS, or where the kernel refuses a ring (containers often
// forbid io_uring) or does not complete a would-block send at once, each
// send is a plain send().

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace gripd {

class SendBatch {
 public:
  enum class Way {
    Ring,   // through an io_uring where the kernel grants one
    Plain,  // one send() each
  };
  static constexpr std::size_t kSize = 1024;  // sends the ring takes at once

  struct Entry {
    int socket;
    std::string_view bytes;
    void* tag;
  };

  // The kernel's side of the ring, behind an interface so that a test can
  // make it refuse, wait, fall short or break, as a kernel may.
  class Ring {
   public:
    virtual ~Ring() = default;
    // Whether a send to a full socket completes within the submit, with EAGAIN.
    virtual bool completesAtOnce() = 0;
    // Submits at most kSize sends: how many the kernel took (the first ones), or -errno.
    virtual int submit(std::span<const Entry> sends) = 0;
    // The next completion: the index of its send in the last submit and the
    // send's result (bytes, or -errno). False when the ring has broken.
    virtual bool complete(std::size_t& index, int& result) = 0;
  };
  // A ring for kSize sends, or none where the kernel refuses one.
  using OpenRing = std::function<std::unique_ptr<Ring>()>;
  static std::unique_ptr<Ring> openKernelRing();

  explicit SendBatch(Way way = Way::Ring);
  explicit SendBatch(const OpenRing& open);
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Final once send() was called.
  bool throughRing() const { return ring_ != nullptr; }

  struct Outcome {
    void* tag;
    std::size_t sent;                 // bytes the socket took; 0 when it would block
    boost::system::error_code error;  // the send's failure (a would-block is none)
  };

  // `bytes` must stay valid until send(). Any number may be added: the ring
  // takes them kSize at a time.
  void add(int socket, std::string_view bytes, void* tag);
  bool full() const { return sends_.size() >= kSize; }
  bool empty() const { return sends_.empty(); }
  // Sends everything added since the last call, without waiting, and gives
  // each send's outcome, in the order added; valid until the next call.
  const std::vector<Outcome>& send();

 private:
  void checkRing();
  std::size_t sendThroughRing();
  void sendPlain(std::size_t from);

  std::vector<Entry> sends_;
  std::vector<Outcome> outcomes_;
  bool checked_ = false;
  std::unique_ptr<Ring> ring_;
};

}  // namespace gripd
