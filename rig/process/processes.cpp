#include "rig/process/processes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/core/log.hpp"
#include "rig/measure/latency.hpp"
#include "rig/process/sampler.hpp"

namespace rig {

namespace asio = boost::asio;
using platform::Error;

namespace {

// The system's reason when not all was written.
std::string writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) return "nothing written";
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return "";
}

Error systemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(char* const* argv, int outFd, int errFd, pid_t parent) {
  // Nothing the rig started outlives it, even when it is killed.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  // A group of its own: a Ctrl-C at the terminal reaches only the rig,
  // which then stops its programs in order.
  setpgid(0, 0);
  dup2(outFd, STDOUT_FILENO);
  dup2(errFd, STDERR_FILENO);
  int devNull = open("/dev/null", O_RDONLY);
  if (devNull >= 0) dup2(devNull, STDIN_FILENO);
  // Sockets and pipes of the rig stay with the rig.
  syscall(SYS_close_range, 3U, ~0U, 0U);
  execv(argv[0], argv);
  static const char message[] = "rig: cannot start the program\n";
  (void)!::write(STDERR_FILENO, message, sizeof message - 1);
  _exit(127);
}

// The program's end of a socket pair holds what it has sent and the rig not
// read yet: each message costs its bytes and the kernel's few hundred more,
// so it is given room for as many short entries as a pipe holds lines (the
// kernel keeps it within net.core.wmem_max).
bool openErrChannel(Framing framing, int (&fds)[2]) {
  if (framing == Framing::Lines) return pipe2(fds, O_CLOEXEC) == 0;
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  int room = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  return true;
}

}  // namespace

OutputReader::OutputReader(asio::io_context& io, int pipeFd, int logFd, LineSink sink, LogKeeping keeping,
                           Framing framing)
    : pipe_(io, pipeFd),
      logFd_(logFd),
      flushTimer_(io),
      paceTimer_(io),
      pipeFd_(pipeFd),
      sink_(std::move(sink)),
      keeping_(std::move(keeping)),
      framing_(framing) {
  // Left uninitialised, so that the pages no entry reaches are never touched.
  if (framing_ == Framing::Entries) slots_.reset(new char[messagesPerRead * messageSlot]);
  fcntl(pipeFd_, F_SETFL, fcntl(pipeFd_, F_GETFL) | O_NONBLOCK);
}

OutputReader::~OutputReader() {
  if (!pipe_.is_open() && pipeFd_ >= 0) ::close(pipeFd_);
  ::close(logFd_);
}

asio::awaitable<void> OutputReader::run(std::shared_ptr<OutputReader> self) {
  try {
    co_await self->read();
  } catch (const std::exception& e) {
    if (self->failure_.empty()) self->failure_ = e.what();
    self->closed_ = true;
  }
}

asio::awaitable<void> OutputReader::read() {
  std::vector<char> buffer(framing_ == Framing::Lines ? 1 << 16 : 0);
  for (;;) {
    auto [ec] =
        co_await pipe_.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    pipe_.release();
    bool ended = co_await readWhileComing(buffer);
    if (ended) {
      ::close(std::exchange(pipeFd_, -1));
      break;
    }
    pipe_.assign(pipeFd_);
  }
  if (!partial_.empty()) {
    lastLine_ = partial_;
    keepInLog(partial_);
    emit(std::exchange(partial_, std::string()), readStamp());
  }
  flushLog();
  flushTimer_.cancel();
  closed_ = true;
}

// Reads until the pipe ends (true) or has nothing when next looked at
// (false). A wakeup for every write of the client was half the rig's CPU at
// a high rate (bench/rig.sh, high-rate run).
asio::awaitable<bool> OutputReader::readWhileComing(std::vector<char>& buffer) {
  for (;;) {
    if (framing_ == Framing::Entries) {
      int n = readEntries();
      if (n < 0) co_return true;
      if (n == 0) co_return false;
      if (n < messagesPerRead) co_await pace(readStamp());
      continue;
    }
    ssize_t n = ::read(pipeFd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) co_return false;
    if (n <= 0) co_return true;
    Clock::time_point stamp = readStamp();
    auto bytes = std::string_view(buffer.data(), static_cast<std::size_t>(n));
    if (keeping_.mode == LogKeeping::Mode::All) log(bytes);
    take(bytes, stamp);
    if (bytes.size() < buffer.size()) co_await pace(stamp);
  }
}

// One system call for many messages, each the entries of one write of the
// program's logger: a call per entry would cost the rig one for every line
// that a read of a pipe took in thousands.
int OutputReader::readEntries() {
  mmsghdr messages[messagesPerRead] = {};
  iovec pieces[messagesPerRead];
  for (int i = 0; i < messagesPerRead; ++i) {
    pieces[i] = {slots_.get() + static_cast<std::size_t>(i) * messageSlot, messageSlot};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int n = 0;
  do {
    n = recvmmsg(pipeFd_, messages, messagesPerRead, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  if (n == 0) return -1;
  Clock::time_point stamp = readStamp();
  std::string_view last;
  int taken = 0;
  for (; taken < n; ++taken) {
    // The end of the stream reads as an empty message; the logger sends none.
    if (messages[taken].msg_len == 0) break;
    auto message = std::string_view(static_cast<const char*>(pieces[taken].iov_base), messages[taken].msg_len);
    // A message cut short, or one the logger did not send, is one entry whole.
    bool whole = (messages[taken].msg_hdr.msg_flags & MSG_TRUNC) == 0;
    if (!whole || !platform::log::entriesOf(message, entries_)) entries_.assign(1, message);
    for (std::string_view entry : entries_) {
      if (keeping_.mode == LogKeeping::Mode::All) log(entry);
      if (std::string_view line = takeEntry(entry, stamp); !line.empty()) last = line;
    }
  }
  if (!last.empty()) lastLine_.assign(last);
  return taken < n ? -1 : n;
}

// Waits for the next point of the grid that all readers share, so that the
// readers of all the processes are served by one wakeup.
asio::awaitable<void> OutputReader::pace(Clock::time_point stamp) {
  auto sinceEpoch = stamp.time_since_epoch();
  paceTimer_.expires_at(Clock::time_point(sinceEpoch - sinceEpoch % readGap + readGap));
  co_await paceTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Large writes: one a read (~3 KiB) was a fifth of the rig's CPU at a high rate (bench/rig.sh, high-rate run).
void OutputReader::log(std::string_view bytes) {
  constexpr std::size_t flushAt = 1 << 18;
  logPending_.append(bytes);
  if (logPending_.size() >= flushAt) {
    flushLog();
  } else if (!flushArmed_) {
    flushArmed_ = true;
    asio::co_spawn(pipe_.get_executor(), flushLater(shared_from_this()), asio::detached);
  }
}

void OutputReader::flushLog() {
  std::string failure = writeAll(logFd_, logPending_);
  if (logFailure_.empty()) logFailure_ = failure;
  logPending_.clear();
}

asio::awaitable<void> OutputReader::flushLater(std::shared_ptr<OutputReader> self) {
  self->flushTimer_.expires_after(logDelay);
  co_await self->flushTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
  self->flushArmed_ = false;
  self->flushLog();
}

// The last line is kept once a read, not copied for every line.
void OutputReader::take(std::string_view bytes, Clock::time_point stamp) {
  std::string_view last;
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      partial_.append(bytes);
      break;
    }
    if (partial_.empty()) {
      std::string_view line = bytes.substr(0, lf);
      if (!line.empty()) last = line;
      keepInLog(line);
      emit(line, stamp);
    } else {
      partial_.append(bytes.substr(0, lf));
      if (!partial_.empty()) lastLine_.assign(partial_);
      keepInLog(partial_);
      emit(partial_, stamp);
      partial_.clear();
    }
    bytes.remove_prefix(lf + 1);
  }
  if (!last.empty()) lastLine_.assign(last);
}

// An entry goes whole to the sink; its last line is returned.
std::string_view OutputReader::takeEntry(std::string_view entry, Clock::time_point stamp) {
  if (!entry.empty() && entry.back() == '\n') entry.remove_suffix(1);
  keepInLog(entry);
  emit(entry, stamp);
  return entry.substr(entry.rfind('\n') + 1);
}

void OutputReader::keepInLog(std::string_view line) {
  if (keeping_.mode != LogKeeping::Mode::Sample) return;
  if (logged_ >= keeping_.sampleBytes && !(keeping_.keep && keeping_.keep(line))) return;
  logged_ += line.size() + 1;
  log(line);
  log("\n");
}

void OutputReader::emit(std::string_view line, Clock::time_point stamp) {
  if (!sink_) return;
  try {
    sink_(line, stamp);
  } catch (const std::exception& e) {
    failure_ = e.what();
    sink_ = nullptr;
  }
}

std::pair<std::unique_ptr<Process>, Error> Process::start(asio::io_context& io, std::string name,
                                                          const std::vector<std::string>& argv,
                                                          const std::string& logDir, LineSink onOut, LineSink onErr,
                                                          LogKeeping errKeeping, Framing errFraming) {
  std::unique_ptr<Process> process(new Process());
  process->name_ = std::move(name);
  std::string base = logDir + "/" + process->name_;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int outLog = -1;
  int errLog = -1;
  Error error;
  auto openLog = [&](const std::string& path, int& fd) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) error = systemError("cannot write " + path);
    return fd >= 0;
  };
  if (openLog(base + ".out", outLog) && openLog(base + ".log", errLog) &&
      (pipe2(outPipe, O_CLOEXEC) != 0 || !openErrChannel(errFraming, errPipe))) {
    error = systemError("pipe");
  }
  if (error) {
    for (int fd : {outLog, errLog, outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return {nullptr, error};
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) execChild(args.data(), outPipe[1], errPipe[1], parent);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    error = systemError("cannot start " + argv[0]);
    for (int fd : {outLog, errLog, outPipe[0], errPipe[0]}) ::close(fd);
    return {nullptr, error};
  }
  process->pid_ = pid;
  process->out_ = std::make_shared<OutputReader>(io, outPipe[0], outLog, std::move(onOut));
  process->err_ =
      std::make_shared<OutputReader>(io, errPipe[0], errLog, std::move(onErr), std::move(errKeeping), errFraming);
  asio::co_spawn(io, OutputReader::run(process->out_), asio::detached);
  asio::co_spawn(io, OutputReader::run(process->err_), asio::detached);
  return {std::move(process), Error()};
}

Process::~Process() {
  // The last way out: whatever still runs is killed and reaped here.
  if (pid_ > 0 && !end_.ended) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  }
}

void Process::signal(int number) {
  if (pid_ <= 0 || end_.ended) return;
  if (auto kib = readPeakKiB(pid_)) peakSeenKiB_ = *kib;
  ::kill(pid_, number);
}

bool Process::reap() {
  if (end_.ended || pid_ <= 0) return end_.ended;
  int status = 0;
  rusage usage{};
  pid_t done = wait4(pid_, &status, WNOHANG, &usage);
  if (done != pid_) return false;
  end_.ended = true;
  end_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  end_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // wait4's peak counts the rig's own pages from before the exec, which at a
  // million streams outweigh an idle client's.
  end_.peakKiB = peakSeenKiB_ > 0 ? peakSeenKiB_ : usage.ru_maxrss;
  end_.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return true;
}

std::string Process::logFailure() const {
  if (!out_->logFailure().empty()) return name_ + ".out: " + out_->logFailure();
  if (!err_->logFailure().empty()) return name_ + ".log: " + err_->logFailure();
  return "";
}

std::string Process::lastLine() const { return err_->lastLine().empty() ? out_->lastLine() : err_->lastLine(); }

std::string Process::readFailure() const {
  if (!out_->failure().empty()) return "reading " + name_ + "'s output: " + out_->failure();
  if (!err_->failure().empty()) return "reading " + name_ + "'s error output: " + err_->failure();
  return "";
}

asio::awaitable<void> stopAll(std::vector<Process*> processes, int number, std::chrono::milliseconds grace) {
  for (Process* p : processes) {
    if (!p->reap()) p->signal(number);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto deadline = Clock::now() + grace;
  for (;;) {
    bool all = true;
    for (Process* p : processes) all = p->reap() && all;
    if (all) break;
    if (Clock::now() >= deadline) {
      for (Process* p : processes) p->signal(SIGKILL);
      deadline = Clock::time_point::max();
    }
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // What they wrote last is read before anyone looks at it (a pipe that a
  // stray descendant still holds is not waited for long).
  for (auto limit = Clock::now() + std::chrono::seconds(2); Clock::now() < limit;) {
    bool all = true;
    for (Process* p : processes) all = p->finished() && all;
    if (all) co_return;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace rig
