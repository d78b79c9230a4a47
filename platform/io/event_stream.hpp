#pragma once

// Cuts a byte stream into raw event blocks. A block ends at the earliest of
// five separators (CR CR, LF LF, CR LF LF, LF CR LF, CR LF CR LF); its bytes
// are handed out unchanged, without the separator.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/io/body.hpp"

namespace platform {

struct EventRead {
  std::string_view block;  // valid until the next call of next() or ready()
  Error error;             // empty with a block; Error::eof() at the end of the stream; else the failure
};

class EventReader {
 public:
  static constexpr std::size_t firstCapacity = 4096;
  static constexpr std::size_t maxPending = 65536;

  // Reads nothing until the first call of next(). While
  // nothing is pending, `body` reads into a buffer shared by the readers of
  // the calling thread, so it must be a body that fills a buffer only as a
  // read completes (see Body), and the reader must stay on that thread, as
  // it does on an io_context run by one thread.
  explicit EventReader(Body& body) : body_(body) {}

  // Waits for the next block, the end of the stream or a failure. Bytes
  // still pending when the body ends or fails come out as one last block;
  // a body read aborted by cancellation then counts as the end.
  boost::asio::awaitable<EventRead> next();

  // next() in plain steps, for a caller that keeps no frame of the reader's
  // through its waits:
  //   while (!reader.ready(event)) {
  //     std::span<char> buffer = reader.readBuffer();
  //     reader.received(buffer, co_await body.read(buffer));
  //   }
  // ready() gives what can be told without reading; received() takes in what
  // the body read into `buffer` gave, before the caller waits again.
  bool ready(EventRead& event);
  std::span<char> readBuffer();
  void received(std::span<char> buffer, const ReadResult& result);

  // The error of a block that does not fit, with its separator, into
  // maxPending bytes.
  static Error tooLong();

 private:
  bool cut(std::string_view& block);
  // Makes room behind the pending bytes: allocates, compacts or doubles.
  std::span<char> room();
  // Takes the bytes of a read into the shared buffer: the first block they
  // hold goes to block_, the bytes after it become pending.
  bool takeShared(std::string_view bytes);
  void keep(std::string_view bytes);
  void dropEmptyBuffer();

  Body& body_;
  std::string block_;               // a block cut straight from the shared buffer
  bool blockCut_ = false;           // block_ is cut and not yet handed out
  std::unique_ptr<char[]> buffer_;  // only while bytes are pending; doubled when full
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // pending bytes are [start_, end_)
  std::size_t end_ = 0;
  std::size_t scanFrom_ = 0;  // no separator begins in [start_, scanFrom_)
  Error outcome_;             // the end or failure of the body, once it happened
};

}  // namespace platform
