#pragma once

// The programs the rig starts: each with its standard output and error read
// through pipes, copied whole into its log files and handed on line by line
// with the moment each line arrived (or, for a program that writes each log
// entry in one call, its standard error read entry by entry); each watched
// and stopped by its pid.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/log.hpp"
#include "rig/settings/clock.hpp"

namespace rig {

using LineSink = std::function<void(std::string_view line, Clock::time_point stamp)>;

// How a program's output is cut for its sink. Lines: a pipe, read as bytes
// and cut at line feeds. Entries: a SOCK_SEQPACKET socket pair, for a
// program whose logger sends the entries of each write as one message that
// says where each ends (platform/core/log): each entry goes to the sink
// whole, without its last line feed, however
// many lines it spans, so that a line inside an entry (an event block's
// text, which its sender chose) is never taken for an entry of its own.
enum class Framing { Lines, Entries };

// What of a stream goes to its log file: all of it; its first `sampleBytes`
// in whole lines and after them only the lines `keep` takes (a client's
// errors), so that the file is bounded by the sample and the errors, not by
// the run; or nothing.
struct LogKeeping {
  enum class Mode { All, Sample, None };
  Mode mode = Mode::All;
  std::size_t sampleBytes = 64 * 1024;
  std::function<bool(std::string_view line)> keep;
};

// Reads one pipe (or socket, with Entries) to its end: every byte goes to
// `logFd` (which it owns), every line (without its line feed) or entry to
// `sink`, stamped with the time of the read that brought it. The reading keeps the reader alive, so that it may
// outlive the process it reads. A sink that throws is given up: the pipe is
// still read to its end into the log, and the failure kept for the run.
// The log is written in large pieces, at most `logDelay` after its bytes
// came, and whole once the pipe has ended.
//
// While lines keep coming the pipe is read once every `readGap`, on a grid
// that all readers share, and left out of the event loop in between: a line
// is read, and stamped, at most `readGap` after it came. A line after a
// quiet spell is read as it comes.
class OutputReader : public std::enable_shared_from_this<OutputReader> {
 public:
  OutputReader(boost::asio::io_context& io, int pipeFd, int logFd, LineSink sink, LogKeeping keeping = {},
               Framing framing = Framing::Lines);
  ~OutputReader();
  static boost::asio::awaitable<void> run(std::shared_ptr<OutputReader> self);
  bool closed() const { return closed_; }
  const std::string& lastLine() const { return lastLine_; }
  const std::string& failure() const { return failure_; }
  // Why a write of the log failed (the first time); empty while none has.
  const std::string& logFailure() const { return logFailure_; }

 private:
  static constexpr std::chrono::milliseconds logDelay{100};
  static constexpr std::chrono::microseconds readGap{500};
  static constexpr int messagesPerRead = 16;
  // Room for any message of the logger, which holds many entries or one
  // larger entry (an event block is at most 64 KiB); a slot's pages are
  // touched only as far as its messages reach.
  static constexpr std::size_t messageSlot = 1 << 17;

  boost::asio::awaitable<void> read();
  boost::asio::awaitable<bool> readWhileComing(std::vector<char>& buffer);
  // With Entries: up to `messagesPerRead` messages a call, each into a slot
  // of its own, each the entries of one write; -1 at the end, else the
  // number of messages read.
  int readEntries();
  boost::asio::awaitable<void> pace(Clock::time_point stamp);
  void log(std::string_view bytes);
  void flushLog();
  static boost::asio::awaitable<void> flushLater(std::shared_ptr<OutputReader> self);
  void take(std::string_view bytes, Clock::time_point stamp);
  std::string_view takeEntry(std::string_view entry, Clock::time_point stamp);
  void emit(std::string_view line, Clock::time_point stamp);
  // A whole line, for a log that keeps only some.
  void keepInLog(std::string_view line);

  boost::asio::posix::stream_descriptor pipe_;
  int logFd_;
  std::string logPending_;  // read, not yet written to the log
  boost::asio::steady_timer flushTimer_;
  boost::asio::steady_timer paceTimer_;
  int pipeFd_;  // its own while out of the event loop
  bool flushArmed_ = false;
  LineSink sink_;
  LogKeeping keeping_;
  Framing framing_;
  std::unique_ptr<char[]> slots_;          // messagesPerRead slots of messageSlot bytes, with Entries
  std::vector<std::string_view> entries_;  // of the message being taken, pointing into slots_
  std::size_t logged_ = 0;                 // bytes of whole lines logged, with keeping_'s Sample mode
  std::string partial_;                    // a line whose line feed has not come yet
  std::string lastLine_;
  std::string failure_;
  std::string logFailure_;
  bool closed_ = false;
};

struct ProcessEnd {
  bool ended = false;
  int status = -1;           // exit status, or 128 + the signal that ended it
  int signal = 0;            // the signal that ended it; 0 when it exited
  std::int64_t peakKiB = 0;  // peak resident memory, as read before it was signalled
  double cpuSeconds = 0;
};

class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `argv` (argv[0] a path) with standard output and error in
  // `logDir`/NAME.out and NAME.log, read through pipes into the sinks
  // (standard error through a socket pair, with Entries).
  static std::pair<std::unique_ptr<Process>, platform::Error> start(boost::asio::io_context& io, std::string name,
                                                                    const std::vector<std::string>& argv,
                                                                    const std::string& logDir, LineSink onOut,
                                                                    LineSink onErr, LogKeeping errKeeping = {},
                                                                    Framing errFraming = Framing::Lines);

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  // Sends `number`, reading its peak memory first while it still runs.
  void signal(int number);
  // Collects the process's end without waiting; true once it has ended.
  bool reap();
  const ProcessEnd& end() const { return end_; }
  // True when it has ended and both pipes are read to their end.
  bool finished() const { return end_.ended && out_->closed() && err_->closed(); }
  std::string lastLine() const;
  const std::string& lastOutLine() const { return out_->lastLine(); }
  // Why reading its output failed; empty while it has not.
  std::string readFailure() const;
  // "NAME.log: No space left on device" when a log could not be written; empty while both could.
  std::string logFailure() const;

 private:
  Process() = default;

  std::string name_;
  pid_t pid_ = -1;
  ProcessEnd end_;
  std::int64_t peakSeenKiB_ = 0;  // its own peak, as last read from /proc
  std::shared_ptr<OutputReader> out_;
  std::shared_ptr<OutputReader> err_;
};

// Asks every process that still runs to end with `number`, waits until all
// have ended (reaping as they go), and after `grace` kills the rest.
boost::asio::awaitable<void> stopAll(std::vector<Process*> processes, int number, std::chrono::milliseconds grace);

}  // namespace rig
