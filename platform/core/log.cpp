#include "platform/core/log.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace platform::log {

namespace {

std::atomic<Prefix> currentPrefix{Prefix::None};
std::mutex writeMutex;

void writeAll(int fd, std::string_view text) {
  std::lock_guard lock(writeMutex);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lines that tasks of this thread handed over with Batch::writeSoon, not
// written yet, and whether a write of them is queued on the thread's loop.
thread_local std::string pendingLines;
thread_local bool pendingWriteQueued = false;

// Writes this thread's pending lines and then `text`, in one write call.
void writeAfterPending(std::string_view text) {
  if (pendingLines.empty()) {
    if (!text.empty()) writeAll(STDERR_FILENO, text);
    return;
  }
  pendingLines.append(text);
  writeAll(STDERR_FILENO, pendingLines);
  pendingLines.clear();
}

void appendTwoDigits(std::string& out, int n) {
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
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (arg != args.end()) {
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
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void emit(const SourcePlace& where, std::string text) { writeAfterPending(renderLine(where, std::move(text))); }

void emitFatal(const SourcePlace& where, std::string text) {
  writeAfterPending(renderLine(where, std::move(text)));
  _exit(1);
}

void emitOut(std::string text) {
  text += '\n';
  writeAll(STDOUT_FILENO, text);
}

}  // namespace detail

void Batch::write() {
  if (text_.empty()) return;
  writeAfterPending(text_);
  // A batch may live as long as its caller waits (the client's, through a
  // whole stream): it keeps no buffer between writes.
  std::string().swap(text_);
}

void Batch::writeSoon(const boost::asio::any_io_executor& executor) {
  if (text_.empty()) return;
  pendingLines += text_;
  std::string().swap(text_);
  if (pendingWriteQueued) return;
  pendingWriteQueued = true;
  boost::asio::post(executor, [] {
    pendingWriteQueued = false;
    writeAfterPending({});
  });
}

}  // namespace platform::log
