#pragma once

// Cuts a body into lines without ever holding more than one buffer of it, so
// that a relay passes each line on as soon as its line feed has arrived.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "platform/core/error.hpp"
#include "platform/io/body.hpp"

namespace platform {

class LineReader {
 public:
  static constexpr std::size_t bufferSize = 4096;

  explicit LineReader(Body& body) : body_(body) {}

  // The next line without its LF or CR LF. A line that does not fit the
  // buffer comes in pieces of up to bufferSize bytes; a piece never ends in
  // the CR of a CR LF pair. Bytes left without a LF at the end or at a
  // failure come as a last line; the call after that reports the error
  // (Error::eof() at the clean end). The view is valid until the next call.
  [[nodiscard]] boost::asio::awaitable<std::pair<std::string_view, Error>> readLine();

 private:
  std::string_view take(std::size_t length, std::size_t consumed);
  void compact();

  Body& body_;
  std::array<char, bufferSize> buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte read
  Error error_;            // the body's failure or end, once seen
};

}  // namespace platform
