#pragma once

// The process-wide logger (standard error) and progress lines (standard
// output). Every line leaves with one write call, whole, even when several
// threads log at once. When standard error is a SOCK_SEQPACKET socket, the
// entries of one write (one call's text each, however many lines it spans)
// leave as one message that says where each entry ends (entriesOf), so that
// the reader can tell one entry from the next whatever the entries' text
// holds, for the cost of one message a write rather than one an entry.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.hpp"

namespace platform::log {

enum class Prefix {
  None,
  TimeOfDay,   // "15:04:05 ", local time
  SourceLine,  // "file.cpp:42: ", base name of the logging statement's file
};

// Chosen once at start-up, before any task logs.
void setPrefix(Prefix prefix);

// One rendered operand; `text` tells the print form whether it was text.
struct Operand {
  std::string rendered;
  bool text;
};

inline Operand operand(std::string_view s) { return {std::string(s), true}; }
inline Operand operand(const char* s) { return {std::string(s), true}; }
inline Operand operand(const std::string& s) { return {s, true}; }
inline Operand operand(const Error& e) { return {e.text(), false}; }
template <std::integral T>
Operand operand(T n) {
  return {std::to_string(n), false};
}

// Where a log call stands in the source.
struct SourcePlace {
  const char* file;
  unsigned line;
};

// The first operand of a log call, carrying the caller's source place so that
// the calls read like plain function calls. (The compiler built-ins serve
// every compiler we build with, where std::source_location does not.)
struct Located {
  template <typename T>
  Located(const T& value, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
      : first(operand(value)), where{file, line} {}
  Operand first;
  SourcePlace where;
};

namespace detail {
std::string joinLine(Operand first, std::initializer_list<Operand> rest);
std::string joinPrint(Operand first, std::initializer_list<Operand> rest);
std::string expand(std::string_view format, std::initializer_list<Operand> args);
void emit(const SourcePlace& where, std::string text);
[[noreturn]] void emitFatal(const SourcePlace& where, std::string text);
void emitOut(std::string text);
std::string renderLine(const SourcePlace& where, std::string text);
// Appends one rendered entry to a batch's text, marking where it ends when
// entries leave as messages.
void addEntry(std::string& text, std::vector<std::size_t>& ends, std::string entry);
// The entries of `text`, each ending where `ends` says, in messages to the
// SOCK_SEQPACKET socket `fd` (the shape entriesOf reads).
void sendEntries(int fd, std::string_view text, std::span<const std::size_t> ends);
}  // namespace detail

// Line form: operands joined by exactly one blank.
template <typename... Rest>
void line(Located first, const Rest&... rest) {
  detail::emit(first.where, detail::joinLine(std::move(first.first), {operand(rest)...}));
}

// Print form: a blank only between two neighbours that are both not text.
template <typename... Rest>
void print(Located first, const Rest&... rest) {
  detail::emit(first.where, detail::joinPrint(std::move(first.first), {operand(rest)...}));
}

// Format form: %s takes the text of a string or error, %d a decimal integer.
template <typename... Args>
void format(Located fmt, const Args&... args) {
  detail::emit(fmt.where, detail::expand(fmt.first.rendered, {operand(args)...}));
}

// Print form, then exit status 1 at once with no clean-up.
template <typename... Rest>
[[noreturn]] void fatal(Located first, const Rest&... rest) {
  detail::emitFatal(first.where, detail::joinPrint(std::move(first.first), {operand(rest)...}));
}

// A progress line on standard output: line form, no prefix, always ending in
// one added line feed.
template <typename... Rest>
void out(Located first, const Rest&... rest) {
  detail::emitOut(detail::joinLine(std::move(first.first), {operand(rest)...}));
}

// Lines logged one after another in the code and written together: each is
// rendered as its form above renders it, and all leave in one write call (one
// message, on a SOCK_SEQPACKET socket) when write() is called, so that a
// caller logging two lines for every event pays for one system call.
// writeSoon() goes further, for the many tasks of one event loop's thread:
// their lines leave together once the loop has run the handlers that were
// ready with them.
class Batch {
 public:
  template <typename... Rest>
  void line(Located first, const Rest&... rest) {
    detail::addEntry(text_, ends_,
                     detail::renderLine(first.where, detail::joinLine(std::move(first.first), {operand(rest)...})));
  }
  template <typename... Args>
  void format(Located fmt, const Args&... args) {
    detail::addEntry(text_, ends_,
                     detail::renderLine(fmt.where, detail::expand(fmt.first.rendered, {operand(args)...})));
  }
  // Writes what was logged since the last write, if anything.
  void write();
  // Hands what was logged since the last write to the calling thread's
  // pending lines, which leave in one write call through `executor` (its
  // handlers must run on the calling thread only: an io_context run by this
  // thread alone), after the handlers queued there now, or with `within`
  // at most that long after the first of them, so that all the lines the
  // thread's tasks log meanwhile leave together. Any other line logged on
  // the thread first writes them, so the thread's lines keep their order.
  void writeSoon(const boost::asio::any_io_executor& executor, std::chrono::microseconds within = {});

 private:
  std::string text_;
  std::vector<std::size_t> ends_;  // where each entry of text_ ends, when entries leave as messages
};

// A message the logger sent on a SOCK_SEQPACKET standard error: a mark, the
// number of entries and each entry's length (32 bits each, in the host's
// order), then the entries' text. Its entries go to `entries`, pointing
// into `message`; false when `message` is not of that shape (a write that
// bypassed the logger, such as a runtime's abort report), which the reader
// then takes whole as one entry.
bool entriesOf(std::string_view message, std::vector<std::string_view>& entries);

// The most a message of the logger holds, unless one entry alone is larger:
// some hundreds of short entries, while the reader's buffers stay small.
inline constexpr std::size_t messageBytes = 1 << 14;

}  // namespace platform::log
