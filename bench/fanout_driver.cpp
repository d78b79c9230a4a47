// Drives the fan-out benchmark: reads the client's log on standard input,
// waits until every stream is held, then, from a second after that, publishes
// one event every half second, as a publisher would, and times each from its
// request until the last stream has logged it. The CPU time that the
// intermediary and the client spent over that whole phase (from that second
// until the last event reached every stream, the publications' aftermath
// and the idle time between them included) is read from /proc (every
// thread's schedstat, in nanoseconds), which a busy machine disturbs less
// than the wall clock.
//
//   fanout_driver grip|raw PUBLISH_PORT PUBLISH_PATH STREAMS PUBLICATIONS INTERMEDIARY_PID CLIENT_PID < client-log
//
// grip publishes a GRIP item (JSON); raw posts the event's text as the body,
// for a server that adds the blank line after it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex mutex;
std::condition_variable changed;
long held = 0;                                 // "waiting for event" lines before the first event
Clock::time_point lastHeld;                    // when the last of them came in
std::map<long, long> logged;                   // event number -> streams that logged it
std::map<long, Clock::time_point> reachedAll;  // event number -> when its count reached `streams`
long streams = 0;

// Counts the lines of interest; a line may be split across two reads.
void readLog() {
  static constexpr std::string_view waiting = "waiting for event";
  static constexpr std::string_view event = "got event: data: bench ";
  std::vector<char> buffer(1 << 20);
  std::string partial;
  for (;;) {
    ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n <= 0) return;
    partial.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    long newHeld = 0;
    std::map<long, long> newEvents;
    for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(partial.data() + start, end - start);
      if (auto at = line.find(event); at != std::string_view::npos)
        ++newEvents[std::atol(line.data() + at + event.size())];
      else if (line.find(waiting) != std::string_view::npos)
        ++newHeld;
    }
    partial.erase(0, start);
    auto now = Clock::now();
    std::lock_guard lock(mutex);
    if (logged.empty() && newHeld > 0) {
      held += newHeld;
      lastHeld = now;
    }
    for (auto [number, count] : newEvents) {
      long& total = logged[number];
      if (total < streams && total + count >= streams) reachedAll[number] = now;
      total += count;
    }
    changed.notify_all();
  }
}

bool publish(bool grip, int port, const std::string& path, long number) {
  std::string event = "data: bench " + std::to_string(number);
  std::string body =
      grip ? R"({"items":[{"channel":"test","formats":{"http-stream":{"content":")" + event + R"(\n\n"}}}]})"
           : event + "\n";
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: " +
                        (grip ? "application/json" : "text/plain") +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  char answer[64] = {};
  ok = ok && ::recv(fd, answer, sizeof answer - 1, 0) > 12 && answer[9] == '2';
  ::close(fd);
  return ok;
}

long statusKiB(long pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return -1;
}
long rssKiB(long pid) { return statusKiB(pid, "VmRSS:"); }
// The most the process has had resident since it started: the opening burst's peak.
long peakKiB(long pid) { return statusKiB(pid, "VmHWM:"); }

// Nanoseconds that every thread of the process has run.
long long cpuNs(long pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    long long ns = 0;
    if (stat >> ns) total += ns;
  }
  return total;
}

// Clock ticks that the process (every thread) spent in user space and in the
// kernel, fields 14 and 15 of /proc/PID/stat.
std::pair<long long, long long> userSystemTicks(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t after = text.rfind(')');  // the command's name may hold spaces
  if (after == std::string::npos) return {0, 0};
  std::istringstream fields(text.substr(after + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long long user = 0, system = 0;
  fields >> user >> system;
  return {user, system};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 || (std::string(argv[1]) != "grip" && std::string(argv[1]) != "raw")) {
    std::fprintf(stderr,
                 "usage: %s grip|raw PUBLISH_PORT PUBLISH_PATH STREAMS PUBLICATIONS INTERMEDIARY_PID CLIENT_PID "
                 "< client-log\n",
                 argv[0]);
    return 2;
  }
  bool grip = std::string(argv[1]) == "grip";
  int port = std::atoi(argv[2]);
  std::string path = argv[3];
  long publications = std::atol(argv[5]);
  streams = std::atol(argv[4]);
  long intermediaryPid = std::atol(argv[6]), clientPid = std::atol(argv[7]);
  std::thread reader(readLog);
  reader.detach();  // drains the log until the client ends

  auto started = Clock::now();
  Clock::time_point phaseStart;
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(300), [&] { return held >= streams; })) {
      std::fprintf(stderr, "only %ld of %ld streams held after 300 s\n", held, streams);
      return 1;
    }
    phaseStart = lastHeld + std::chrono::seconds(1);
  }
  std::printf("held %ld streams in %.1f s\n", streams, ms(lastHeld - started) / 1000);
  std::printf("rss_intermediary_kib %ld\nrss_client_kib %ld\n", rssKiB(intermediaryPid), rssKiB(clientPid));
  std::fflush(stdout);

  std::this_thread::sleep_until(phaseStart);
  long long intermediaryCpu = cpuNs(intermediaryPid), clientCpu = cpuNs(clientPid);
  auto [userBefore, systemBefore] = userSystemTicks(intermediaryPid);
  // Each request is sent on time even while the one before it is still
  // reaching its streams; a publish that takes longer delays only the next.
  std::vector<Clock::time_point> sent(publications + 1);
  for (long number = 1; number <= publications; ++number) {
    std::this_thread::sleep_until(phaseStart + (number - 1) * std::chrono::milliseconds(500));
    sent[number] = Clock::now();
    if (!publish(grip, port, path, number)) {
      std::fprintf(stderr, "publication %ld was refused\n", number);
      return 1;
    }
  }
  Clock::time_point phaseEnd;
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60),
                          [&] { return static_cast<long>(reachedAll.size()) >= publications; })) {
      std::fprintf(stderr, "only %zu of %ld publications reached every stream within 60 s\n", reachedAll.size(),
                   publications);
      return 1;
    }
    for (const auto& [number, at] : reachedAll) phaseEnd = std::max(phaseEnd, at);
  }
  intermediaryCpu = cpuNs(intermediaryPid) - intermediaryCpu;
  clientCpu = cpuNs(clientPid) - clientCpu;
  auto [userAfter, systemAfter] = userSystemTicks(intermediaryPid);
  std::vector<double> latencies;
  {
    std::lock_guard lock(mutex);
    for (long number = 1; number <= publications; ++number) {
      latencies.push_back(ms(reachedAll[number] - sent[number]));
      std::printf("publication %ld: %.1f ms\n", number, latencies.back());
    }
  }
  double deliveries = static_cast<double>(streams) * static_cast<double>(publications);
  std::printf("phase_s %.2f\n", ms(phaseEnd - phaseStart) / 1000);
  std::printf("cpu_us_per_delivery_intermediary %.2f\ncpu_us_per_delivery_client %.2f\n",
              static_cast<double>(intermediaryCpu) / 1000 / deliveries,
              static_cast<double>(clientCpu) / 1000 / deliveries);
  std::sort(latencies.begin(), latencies.end());
  std::size_t n = latencies.size();
  double p50 = n % 2 ? latencies[n / 2] : (latencies[n / 2 - 1] + latencies[n / 2]) / 2;
  std::printf("p50_ms %.1f\nmax_ms %.1f\n", p50, latencies.back());
  double user = static_cast<double>(userAfter - userBefore), system = static_cast<double>(systemAfter - systemBefore);
  std::printf("user_share_intermediary %.2f\n", user + system > 0 ? user / (user + system) : 0);
  std::printf("hwm_intermediary_kib %ld\n", peakKiB(intermediaryPid));
  std::fflush(stdout);
  std::_Exit(0);
}
