#include "platform/io/event_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace platform {

namespace {

// Separators are at most this long, so a position this far from the end of
// the pending bytes may still turn into one when more bytes come.
constexpr std::size_t longestSeparator = 4;

// The length of the complete separator that begins at p, or 0. Separators
// that share their first bytes differ in a later one, so at most one matches.
std::size_t separatorAt(const char* p, std::size_t available) {
  if (p[0] == '\r') {
    if (available >= 2 && p[1] == '\r') return 2;
    if (available >= 3 && p[1] == '\n' && p[2] == '\n') return 3;
    if (available >= 4 && p[1] == '\n' && p[2] == '\r' && p[3] == '\n') return 4;
  } else if (p[0] == '\n') {
    if (available >= 2 && p[1] == '\n') return 2;
    if (available >= 3 && p[1] == '\r' && p[2] == '\n') return 3;
  }
  return 0;
}

// The earliest complete separator in bytes[from, end): its position, and
// its length in `length`; npos when there is none.
std::size_t findSeparator(const char* bytes, std::size_t from, std::size_t end, std::size_t& length) {
  for (std::size_t i = from; i < end; ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') continue;
    length = separatorAt(bytes + i, end - i);
    if (length > 0) return i;
  }
  return std::string_view::npos;
}

// Where the readers of this thread read while nothing is pending. The bytes
// are taken out as soon as a read completes, before the reader waits again,
// so one buffer serves every stream on the thread instead of one each (bench/client.sh).
std::span<char> sharedBuffer() {
  thread_local std::array<char, EventReader::firstCapacity> buffer;
  return buffer;
}

}  // namespace

Error EventReader::tooLong() { return Error("event block too long: no separator within 65536 bytes"); }

bool EventReader::cut(std::string_view& block) {
  const char* bytes = buffer_.get();
  std::size_t length = 0;
  std::size_t at = findSeparator(bytes, std::max(start_, scanFrom_), end_, length);
  if (at == std::string_view::npos) {
    scanFrom_ = std::max(start_, end_ >= longestSeparator - 1 ? end_ - (longestSeparator - 1) : 0);
    return false;
  }
  block = std::string_view(bytes + start_, at - start_);
  start_ = at + length;
  scanFrom_ = start_;
  return true;
}

std::span<char> EventReader::room() {
  if (!buffer_) {
    buffer_ = std::make_unique_for_overwrite<char[]>(firstCapacity);
    capacity_ = firstCapacity;
  }
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    scanFrom_ -= start_;
    start_ = 0;
  }
  if (end_ == capacity_) {
    std::size_t grown = std::min(capacity_ * 2, maxPending);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }
  return std::span<char>(buffer_.get() + end_, capacity_ - end_);
}

bool EventReader::takeShared(std::string_view bytes) {
  std::size_t length = 0;
  std::size_t at = findSeparator(bytes.data(), 0, bytes.size(), length);
  if (at == std::string_view::npos) {
    keep(bytes);
    return false;
  }
  block_.assign(bytes.data(), at);
  keep(bytes.substr(at + length));
  return true;
}

// Only called with nothing pending, and with at most firstCapacity bytes.
void EventReader::keep(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(room().data(), bytes.data(), bytes.size());
  end_ = bytes.size();
}

void EventReader::dropEmptyBuffer() {
  if (start_ < end_) return;
  buffer_.reset();
  capacity_ = start_ = end_ = scanFrom_ = 0;
}

bool EventReader::ready(EventRead& event) {
  if (blockCut_) {
    blockCut_ = false;
    event = EventRead{block_, Error()};
    return true;
  }
  // The block handed out last is no longer in use: an idle reader keeps
  // neither it nor an empty buffer.
  std::string().swap(block_);
  dropEmptyBuffer();
  std::string_view block;
  if (buffer_ && cut(block)) {
    event = EventRead{block, Error()};
    return true;
  }
  if (outcome_) {
    if (end_ > start_) {
      event = EventRead{std::string_view(buffer_.get() + start_, end_ - start_), Error()};
      start_ = end_ = scanFrom_ = 0;
      return true;
    }
    event = EventRead{{}, outcome_.isCanceled() ? Error::eof() : outcome_};
    return true;
  }
  if (end_ - start_ == maxPending) {
    outcome_ = tooLong();
    event = EventRead{{}, outcome_};
    return true;
  }
  return false;
}

std::span<char> EventReader::readBuffer() { return buffer_ ? room() : sharedBuffer(); }

void EventReader::received(std::span<char> buffer, const ReadResult& result) {
  if (result.error) outcome_ = result.error;
  if (buffer_) {
    end_ += result.n;
  } else {
    blockCut_ = takeShared(std::string_view(buffer.data(), result.n));
  }
}

boost::asio::awaitable<EventRead> EventReader::next() {
  EventRead event;
  while (!ready(event)) {
    std::span<char> buffer = readBuffer();
    received(buffer, co_await body_.read(buffer));
  }
  co_return event;
}

}  // namespace platform
