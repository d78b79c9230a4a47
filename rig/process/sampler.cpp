/*
 * Reads one process's CPU time, resident memory and peak memory from /proc, and describes the host
 * through system calls. Each process reading has two halves: a read function fetches the text into
 * a buffer on its own stack, and a parse function works on that text alone and touches no process.
 * A process that cannot be read and a text that does not parse both end as an empty optional. The
 * machine description instead keeps a field's default when the call behind it fails.
 */
#include "rig/process/sampler.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <span>
#include <string_view>

namespace rig {

namespace {

// The n-th space-separated field of `text` (from 0), or empty.
std::string_view field(std::string_view text, int n) {
  std::size_t begin = 0;
  for (int i = 0; i < n; ++i) {
    begin = text.find(' ', begin);
    if (begin == std::string_view::npos) return {};
    ++begin;
  }
  return text.substr(begin, text.find(' ', begin) - begin);
}

// Reads the digits at the front and ignores what follows them, so "12 kB" gives 12; an empty field
// gives nothing, which is how parseStat notices a line that is too short.
std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcessUsage> parseStat(std::string_view stat, long ticksPerSecond, long pageBytes) {
  // The command name in parentheses may hold spaces: fields count from the last ')'.
  std::size_t close = stat.rfind(')');
  // The two characters skipped are the ')' and the blank after it. The size check also guarantees
  // that `rest` is not empty, which front() below needs.
  if (close == std::string_view::npos || close + 2 >= stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(close + 2);  // field 3 (state) onwards
  if (rest.front() == 'Z' || rest.front() == 'X') return std::nullopt;
  // proc(5) numbers the fields from 1 and `rest` starts at field 3, so field 14 is at index 14 - 3
  // = 11.
  auto utime = number(field(rest, 14 - 3));
  auto stime = number(field(rest, 15 - 3));
  auto rss = number(field(rest, 24 - 3));
  if (!utime || !stime || !rss) return std::nullopt;
  // CPU time comes in clock ticks and memory in pages: 250 ticks at 100 per second are 2.5 s, and
  // 300 pages of 4096 bytes are 1,228,800 bytes.
  return ProcessUsage{static_cast<double>(*utime + *stime) / static_cast<double>(ticksPerSecond), *rss * pageBytes};
}

namespace {

// One read of /proc/PID/NAME into `text`: what it holds, or nothing once
// the process has gone.
std::optional<std::string_view> readProcFile(pid_t pid, const char* name, std::span<char> text) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The returned view points into the caller's buffer, which must outlive it. Text longer than the
  // buffer is cut at its end.
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string_view(text.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::optional<ProcessUsage> readUsage(pid_t pid) {
  static const long ticks = sysconf(_SC_CLK_TCK);
  static const long page = sysconf(_SC_PAGESIZE);
  char text[1024];
  auto stat = readProcFile(pid, "stat", text);
  return stat ? parseStat(*stat, ticks, page) : std::nullopt;
}

std::optional<std::int64_t> parsePeakKiB(std::string_view status) {
  // The leading newline ties the match to the start of a line, so the name inside another line's
  // text does not count.
  constexpr std::string_view field = "\nVmHWM:";
  std::size_t at = status.find(field);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + field.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::int64_t kib = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return kib;
}

std::optional<std::int64_t> readPeakKiB(pid_t pid) {
  char text[4096];
  auto status = readProcFile(pid, "status", text);
  return status ? parsePeakKiB(*status) : std::nullopt;
}

Machine describeMachine() {
  Machine machine;
  utsname names{};
  if (uname(&names) == 0) {
    machine.host = names.nodename;
    machine.kernel = std::string(names.sysname) + " " + names.release + " " + names.version + " " + names.machine;
  }
  machine.cores = sysconf(_SC_NPROCESSORS_ONLN);
  struct sysinfo info {};
  // totalram is counted in units of mem_unit bytes; the cast comes first so that the product is
  // formed in 64 bits.
  if (sysinfo(&info) == 0) machine.memoryBytes = static_cast<std::int64_t>(info.totalram) * info.mem_unit;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) machine.openFileLimit = static_cast<std::int64_t>(files.rlim_cur);
  return machine;
}

}  // namespace rig
