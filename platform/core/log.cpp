/*
 * Renders log lines and writes them to standard error, at once or gathered in batches. Lines given
 * to writeSoon wait in a buffer of their thread, and a later entry of that thread takes them along
 * in front of itself, which keeps their order. Where standard error is a sequenced-packet socket,
 * entries leave as messages with a table of lengths that entriesOf reads back; elsewhere they
 * leave as plain text. One mutex keeps the writes of different threads apart.
 */
#include "platform/core/log.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>

namespace platform::log {

namespace {

std::atomic<Prefix> currentPrefix{Prefix::None};
std::mutex writeMutex;

void writeAll(int fd, std::string_view text) {
  std::lock_guard lock(writeMutex);
  while (!text.empty()) {
    // A write may take only part of the text, so the loop goes on with the rest. Failures other
    // than an interruption drop what is left.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether standard error is a SOCK_SEQPACKET socket (a reader that tells
// entries apart by their messages), looked at once.
bool entriesAsMessages() {
  static const bool messages = [] {
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(STDERR_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
  }();
  return messages;
}

// A message is this mark, the entry count, one length per entry, then the entries' bytes. Count
// and lengths are 32-bit words in the machine's own byte order.
constexpr char entryMark[4] = {'\0', 'l', 'o', 'g'};
constexpr std::size_t word = sizeof(std::uint32_t);

}  // namespace

// The entries in messages of as many as fit in messageBytes, each saying
// where its entries end: one message a write, where one an entry made the
// reader's kernel queue and free a buffer for every line, more than twice
// the reader's own CPU (bench/rig.sh's high-rate run, bench/RESULTS.md).
void detail::sendEntries(int fd, std::string_view text, std::span<const std::size_t> ends) {
  std::lock_guard lock(writeMutex);
  std::vector<std::uint32_t> header;
  std::size_t begin = 0;
  while (!ends.empty()) {
    header.assign(2, 0);
    std::memcpy(header.data(), entryMark, sizeof entryMark);
    std::size_t from = begin;
    std::size_t count = 0;
    for (; count < ends.size(); ++count) {
      // The size if this entry joins: with two entries in, the header has 4 words, so a third
      // ending 300 bytes past `begin` makes 5 * 4 + 300 = 320.
      std::size_t bytes = (header.size() + 1) * word + (ends[count] - begin);
      // The first entry goes in whatever its size; otherwise an oversized one would leave `count`
      // at 0 and the loop without progress.
      if (count > 0 && bytes > messageBytes) break;
      header.push_back(static_cast<std::uint32_t>(ends[count] - from));
      from = ends[count];
    }
    header[1] = static_cast<std::uint32_t>(count);
    iovec pieces[2] = {{header.data(), header.size() * word}, {const_cast<char*>(text.data() + begin), from - begin}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    ssize_t sent = sendmsg(fd, &message, 0);
    // `begin` and `ends` have not moved yet, so the next round builds the same message again.
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return;
    begin = from;
    ends = ends.subspan(count);
  }
}

namespace {

void writeEntries(std::string_view text, std::span<const std::size_t> ends) {
  if (entriesAsMessages()) {
    detail::sendEntries(STDERR_FILENO, text, ends);
  } else {
    writeAll(STDERR_FILENO, text);
  }
}

// Lines that tasks of this thread handed over with Batch::writeSoon, not
// written yet, where each entry of them ends (when entries leave as
// messages), and whether a write of them is queued on the thread's loop.
thread_local std::string pendingLines;
thread_local std::vector<std::size_t> pendingEnds;
thread_local bool pendingWriteQueued = false;

void appendPending(std::string_view text, std::span<const std::size_t> ends) {
  // Ends count from the start of their own text: with 100 bytes already pending, an end at 20
  // becomes 120.
  std::size_t base = pendingLines.size();
  pendingLines.append(text);
  for (std::size_t end : ends) pendingEnds.push_back(base + end);
}

// Writes this thread's pending lines and then `text`, in one write call.
void writeAfterPending(std::string_view text, std::span<const std::size_t> ends) {
  // With nothing pending the text goes out uncopied. A queued write whose lines an entry has
  // already taken along ends here too.
  if (pendingLines.empty()) {
    if (!text.empty()) writeEntries(text, ends);
    return;
  }
  appendPending(text, ends);
  writeEntries(pendingLines, pendingEnds);
  pendingLines.clear();
  pendingEnds.clear();
}

// One entry alone.
void writeEntryAfterPending(std::string_view entry) {
  std::size_t end = entry.size();
  writeAfterPending(entry, {&end, 1});
}

void appendTwoDigits(std::string& out, int n) {
  // Expects 0 to 99: 7 gives "07".
  out += static_cast<char>('0' + n / 10);
  out += static_cast<char>('0' + n % 10);
}

std::string prefixFor(const SourcePlace& where) {
  std::string out;
  switch (currentPrefix.load(std::memory_order_relaxed)) {
    case Prefix::None:
      break;
    case Prefix::TimeOfDay: {
      std::time_t now = std::time(nullptr);
      std::tm local{};
      // The reentrant form, as threads log at the same time and localtime shares one result among
      // them.
      localtime_r(&now, &local);
      appendTwoDigits(out, local.tm_hour);
      out += ':';
      appendTwoDigits(out, local.tm_min);
      out += ':';
      appendTwoDigits(out, local.tm_sec);
      out += ' ';
      break;
    }
    case Prefix::SourceLine: {
      std::string_view file = where.file;
      auto slash = file.rfind('/');
      if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
      out += file;
      out += ':';
      out += std::to_string(where.line);
      out += ": ";
      break;
    }
  }
  return out;
}

}  // namespace

void setPrefix(Prefix prefix) { currentPrefix.store(prefix); }

namespace detail {

std::string joinLine(Operand first, std::initializer_list<Operand> rest) {
  std::string out = std::move(first.rendered);
  for (const Operand& op : rest) {
    out += ' ';
    out += op.rendered;
  }
  return out;
}

std::string joinPrint(Operand first, std::initializer_list<Operand> rest) {
  bool previousText = first.text;
  std::string out = std::move(first.rendered);
  for (const Operand& op : rest) {
    // A blank goes only between two operands that are both not text: 1, 2, "a", 3 gives "1 2a3".
    if (!previousText && !op.text) out += ' ';
    out += op.rendered;
    previousText = op.text;
  }
  return out;
}

std::string expand(std::string_view format, std::initializer_list<Operand> args) {
  std::string out;
  out.reserve(format.size() + 64);
  auto arg = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' that ends the format has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (arg != args.end()) {
      // The verb's letter is not looked at, as operands come already rendered. "%d of %s" with the
      // one operand 3 gives "3 of %!s(MISSING)".
      out += arg->rendered;
      ++arg;
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

std::string renderLine(const SourcePlace& where, std::string text) {
  std::string line = prefixFor(where);
  line += text;
  // Text that brings its own newline gets no second one; back() must not be asked of an empty
  // line.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void emit(const SourcePlace& where, std::string text) { writeEntryAfterPending(renderLine(where, std::move(text))); }

void emitFatal(const SourcePlace& where, std::string text) {
  writeEntryAfterPending(renderLine(where, std::move(text)));
  // Ends the process without destructors or exit handlers, so the entry and this thread's pending
  // lines must be written before.
  _exit(1);
}

void emitOut(std::string text) {
  text += '\n';
  writeAll(STDOUT_FILENO, text);
}

void addEntry(std::string& text, std::vector<std::size_t>& ends, std::string entry) {
  text += entry;
  if (entriesAsMessages()) ends.push_back(text.size());
}

}  // namespace detail

bool entriesOf(std::string_view message, std::vector<std::string_view>& entries) {
  entries.clear();
  if (message.size() < 2 * word || std::memcmp(message.data(), entryMark, sizeof entryMark) != 0) return false;
  std::uint32_t count = 0;
  std::memcpy(&count, message.data() + word, word);
  // Keeps the length table inside the message: 20 bytes leave room for (20 - 8) / 4 = 3 entries at
  // most.
  if (count == 0 || count > (message.size() - 2 * word) / word) return false;
  std::size_t at = (2 + std::size_t{count}) * word;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    std::memcpy(&length, message.data() + (2 + i) * word, word);
    // `at` never passes the message's size, so the subtraction cannot wrap.
    if (length > message.size() - at) {
      entries.clear();
      return false;
    }
    // A view into `message`, good only as long as its bytes are.
    entries.push_back(message.substr(at, length));
    at += length;
  }
  if (at == message.size()) return true;
  entries.clear();
  return false;
}

void Batch::write() {
  if (text_.empty()) return;
  writeAfterPending(text_, ends_);
  // A batch may live as long as its caller waits (the client's, through a
  // whole stream): it keeps no buffer between writes.
  std::string().swap(text_);
  std::vector<std::size_t>().swap(ends_);
}

void Batch::writeSoon(const boost::asio::any_io_executor& executor, std::chrono::microseconds within) {
  if (text_.empty()) return;
  appendPending(text_, ends_);
  std::string().swap(text_);
  std::vector<std::size_t>().swap(ends_);
  // One queued write serves all batches handed over until it runs; a shorter `within` given
  // meanwhile does not bring it forward.
  if (pendingWriteQueued) return;
  pendingWriteQueued = true;
  // The pending lines are those of the thread that runs this, so `executor` must run on the
  // calling thread.
  auto writePending = [] {
    pendingWriteQueued = false;
    writeAfterPending({}, {});
  };
  if (within <= std::chrono::microseconds::zero()) {
    boost::asio::post(executor, writePending);
    return;
  }
  // The handler shares ownership of the timer, which would otherwise be destroyed on return and
  // its wait cancelled.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, within);
  timer->async_wait([timer, writePending](const boost::system::error_code&) { writePending(); });
}

}  // namespace platform::log
