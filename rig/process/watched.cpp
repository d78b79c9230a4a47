/*
 * Turns a cgroup folder or a list of pids into a single ProcessUsage. readWatched decides between
 * them: a cgroup path, if set, wins over the pids, and otherwise readUsage is called for each pid
 * and the results are added. parsePids and checkCgroup vet such a choice beforehand, the latter by
 * taking a real reading.
 */
#include "rig/process/watched.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace rig {

namespace {

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Unlike a plain from_chars, this wants the whole text to be one number once trailing newlines and
// blanks are gone: "4096\n" gives 4096, while "max" or "12x" gives nothing.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string Watched::name() const {
  if (!cgroup.empty()) return "cgroup " + cgroup;
  std::string text = "pids ";
  for (std::size_t i = 0; i < pids.size(); ++i) text += (i ? "," : "") + std::to_string(pids[i]);
  return text;
}

std::optional<double> parseCgroupCpuSeconds(std::string_view cpuStat) {
  constexpr std::string_view key = "usage_usec ";
  for (std::size_t at = 0; at < cpuStat.size();) {
    // A last line without a newline ends at the end of the text; `at` then moves past the size and
    // the loop stops.
    std::size_t end = std::min(cpuStat.find('\n', at), cpuStat.size());
    std::string_view line = cpuStat.substr(at, end - at);
    if (line.substr(0, key.size()) == key) {
      // The counter is in microseconds: "usage_usec 2500000" gives 2.5 s.
      if (auto micros = parseInteger(line.substr(key.size()))) return static_cast<double>(*micros) / 1e6;
      return std::nullopt;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<ProcessUsage> readWatched(const Watched& watched) {
  if (!watched.cgroup.empty()) {
    auto stat = readText(watched.cgroup + "/cpu.stat");
    auto memory = readText(watched.cgroup + "/memory.current");
    std::optional<double> cpu = stat ? parseCgroupCpuSeconds(*stat) : std::nullopt;
    std::optional<std::int64_t> bytes = memory ? parseInteger(*memory) : std::nullopt;
    if (!cpu || !bytes) return std::nullopt;
    return ProcessUsage{*cpu, *bytes};
  }
  // Stays empty until a first pid can be read, which keeps "none readable" apart from a usage of
  // zero. As a pid that has gone drops out of the sum, the CPU total can fall from one call to the
  // next.
  std::optional<ProcessUsage> sum;
  for (pid_t pid : watched.pids) {
    auto usage = readUsage(pid);
    if (!usage) continue;
    if (!sum) sum = ProcessUsage{};
    sum->cpuSeconds += usage->cpuSeconds;
    sum->residentBytes += usage->residentBytes;
  }
  return sum;
}

std::pair<std::vector<pid_t>, platform::Error> parsePids(const std::string& text) {
  std::vector<pid_t> pids;
  // The `<=` gives an empty entry its turn, so "" and "12," are refused instead of passing as
  // shorter lists.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t comma = std::min(text.find(',', at), text.size());
    std::string_view entry(text.data() + at, comma - at);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (ec != std::errc() || end != entry.data() + entry.size() || pid <= 0) {
      return {{}, platform::Error("\"" + std::string(entry) + "\" is not a process id")};
    }
    // Signal 0 delivers nothing and only tests for the process. Other errors, such as EPERM for
    // another user's process, still mean that it exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return {{}, platform::Error("no process " + std::to_string(pid))};
    pids.push_back(pid);
    at = comma + 1;
  }
  return {pids, {}};
}

platform::Error checkCgroup(const std::string& path) {
  Watched watched;
  watched.cgroup = path;
  if (!readWatched(watched)) return platform::Error("cannot read cpu.stat and memory.current in " + path);
  return {};
}

}  // namespace rig
