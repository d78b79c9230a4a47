/*
 * Turns the text of two /proc files into a small map of watched counters, and the difference
 * between such maps into one line for the summary. Reading goes from file to text to line pairs,
 * and a name that is not in the watched list is dropped while parsing. The summary half works only
 * on snapshots already taken, so the caller must have read them at the right moments. A counter
 * that could not be read is simply absent from its map, and the summary treats it as not moved.
 */
#include "rig/process/kernel_counters.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace rig {

namespace {

// kernelTcpLine spells these names out again when it looks them up, so a name changed only here
// would silently read as 0 there. PruneCalled is kept in the map, though the summary line does not
// use it.
constexpr const char* watched[] = {
    "TcpExt.TCPMemoryPressures",        // times the tcp_mem pressure mark was crossed
    "TcpExt.TCPMemoryPressuresChrono",  // milliseconds spent above it
    "TcpExt.TCPAbortOnMemory",          // connections reset for want of socket memory
    "TcpExt.PruneCalled",               // receive queues collapsed or pruned to fit memory
    "TcpExt.RcvPruned",                 // ... and segments dropped for it
    "TcpExt.TCPRcvQDrop",               // segments dropped: receive queue full
    "TcpExt.TCPBacklogDrop",            // segments dropped: socket backlog full
    "Tcp.RetransSegs",                  // segments retransmitted
    "TcpExt.TCPSynRetrans",             // ... of them connection openings (SYN, SYN-ACK)
    "TcpExt.TCPTimeouts",               // retransmission timeouts
    "TcpExt.ListenOverflows",           // connections dropped at a full accept queue
    "TcpExt.ListenDrops",               // ... and every other drop at a listener
};

bool isWatched(const std::string& name) {
  return std::find_if(std::begin(watched), std::end(watched), [&](const char* w) { return name == w; }) !=
         std::end(watched);
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    // The last word has no space after it: find gives npos, and the minimum makes the word reach
    // the end of the line.
    std::size_t end = std::min(line.find(' '), line.size());
    out.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return out;
}

// A file that cannot be opened gives an empty string, which parses to an empty map.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::int64_t get(const KernelCounters& counters, const char* name) {
  auto it = counters.find(name);
  return it == counters.end() ? 0 : it->second;
}

}  // namespace

KernelCounters parseKernelCounters(std::string_view text) {
  KernelCounters counters;
  // These are views into `text`, so its storage must last for the whole call; the map's keys are
  // copies and outlive it.
  std::vector<std::string_view> names;
  std::string_view namesGroup;
  while (!text.empty()) {
    std::size_t lf = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, lf);
    // A last line without a line feed has lf equal to the size, and removing lf + 1 would run past
    // the end.
    text.remove_prefix(std::min(lf + 1, text.size()));
    std::vector<std::string_view> fields = words(line);
    // At least one character must stand before the colon, so a group is never empty and cannot
    // match the cleared namesGroup.
    if (fields.empty() || fields[0].size() < 2 || fields[0].back() != ':') continue;
    std::string_view group = fields[0].substr(0, fields[0].size() - 1);
    // A group's line of values follows its line of names.
    if (group != namesGroup || names.size() != fields.size()) {
      namesGroup = group;
      names = std::move(fields);
      continue;
    }
    // Field 0 is the group label in both lines, so names and values pair up from 1: "Tcp:
    // RetransSegs" then "Tcp: 12" gives "Tcp.RetransSegs" -> 12. A value that is not wholly a
    // number, or does not fit 64 bits, is left out.
    for (std::size_t i = 1; i < fields.size(); ++i) {
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(fields[i].data(), fields[i].data() + fields[i].size(), value);
      std::string name = std::string(group) + "." + std::string(names[i]);
      if (ec == std::errc() && end == fields[i].data() + fields[i].size() && isWatched(name)) counters[name] = value;
    }
    // The pair is used up, so the next line is taken as names even when it has the same group.
    namesGroup = {};
    names.clear();
  }
  return counters;
}

KernelCounters readKernelCounters(const std::string& netstat, const std::string& snmp) {
  KernelCounters counters = parseKernelCounters(readFile(netstat));
  counters.merge(parseKernelCounters(readFile(snmp)));
  return counters;
}

namespace {

KernelCounters difference(const KernelCounters& from, const KernelCounters& to) {
  KernelCounters out;
  for (const auto& [name, value] : to) {
    // A counter missing from the earlier reading is skipped; otherwise its whole total so far
    // would pass for growth during the run.
    if (auto it = from.find(name); it != from.end()) out[name] = value - it->second;
  }
  return out;
}

}  // namespace

KernelCounters KernelTcp::delta() const { return difference(before, after); }

std::optional<std::string> kernelTcpLine(const KernelTcp& tcp) {
  KernelCounters d = tcp.delta();
  std::vector<std::string> moved, meaning;
  // The time can grow with no new entry, when the pressure began before the first reading, so
  // either one is enough.
  if (std::int64_t n = get(d, "TcpExt.TCPMemoryPressures"); n > 0 || get(d, "TcpExt.TCPMemoryPressuresChrono") > 0) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  static_cast<double>(get(d, "TcpExt.TCPMemoryPressuresChrono")) / 1000);
    moved.push_back("memory pressure entered " + std::to_string(n) + "x (" + seconds + " s)");
    meaning.push_back("socket memory was above net.ipv4.tcp_mem's pressure mark: buffers cut, segments dropped");
  }
  if (std::int64_t n = get(d, "TcpExt.TCPAbortOnMemory"); n > 0) {
    moved.push_back(std::to_string(n) + " connections reset for lack of memory");
    meaning.push_back("streams may have ended for it");
  }
  std::int64_t drops = get(d, "TcpExt.RcvPruned") + get(d, "TcpExt.TCPRcvQDrop") + get(d, "TcpExt.TCPBacklogDrop");
  if (drops > 0) moved.push_back(std::to_string(drops) + " segments dropped on receipt");
  std::int64_t retransmitted = get(d, "Tcp.RetransSegs");
  // The two counters come from different files read one after the other, so the part may exceed
  // the whole; 10 resent with 12 openings counts as 10.
  std::int64_t openings = std::min(retransmitted, get(d, "TcpExt.TCPSynRetrans"));
  std::int64_t timeouts = get(d, "TcpExt.TCPTimeouts");
  // Resent once the events went out (openings aside: every stream was open
  // by then) is what delays deliveries; resent before, the openings.
  KernelCounters late = tcp.published.empty() ? KernelCounters() : difference(tcp.published, tcp.after);
  // Without a reading at the first publication this is 0, and the line then makes no claim about
  // latency.
  std::int64_t lateResent = get(late, "Tcp.RetransSegs");
  std::int64_t lateEvents = lateResent - std::min(lateResent, get(late, "TcpExt.TCPSynRetrans"));
  if (retransmitted > 0 || timeouts > 0) {
    std::string parts;
    if (openings > 0) parts = std::to_string(openings) + " of them openings";
    if (!tcp.published.empty()) {
      // The two parts can overlap: an opening resent after the first publication is in both.
      parts += (parts.empty() ? "" : ", ") + std::to_string(lateResent) + " after the first publication";
    }
    moved.push_back(std::to_string(retransmitted) + " segments retransmitted" +
                    (parts.empty() ? "" : " (" + parts + ")") + ", " + std::to_string(timeouts) +
                    " retransmission timeouts");
  }
  if (lateEvents > 0) meaning.push_back("latency includes TCP retransmission back-off");
  // Overflows are counted among the drops too, so the larger is taken, not the sum.
  std::int64_t listen = std::max(get(d, "TcpExt.ListenOverflows"), get(d, "TcpExt.ListenDrops"));
  if (listen > 0) moved.push_back(std::to_string(listen) + " connection attempts dropped at a full accept queue");
  // With 10 segments resent in all and 7 of them late, 3 were resent before the first publication.
  if (listen > 0 || retransmitted > lateResent) meaning.push_back("open times include the connect retries' back-off");
  if (moved.empty()) return std::nullopt;
  std::string line;
  for (const auto& m : moved) line += (line.empty() ? "" : ", ") + m;
  line += ": ";
  for (std::size_t i = 0; i < meaning.size(); ++i) line += (i ? "; " : "") + meaning[i];
  return line + " (machine-wide counters, kernel_tcp in report.json)";
}

}  // namespace rig
