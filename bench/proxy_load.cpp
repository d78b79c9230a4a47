// Load tool for bench/proxy.sh: plays the upstream on 127.0.0.1:7999 and the
// caller of the relay on 127.0.0.1:8081 at once, so that it can time each
// line from the moment the upstream sends it to the moment the caller has it.
//
//   proxy_load throughput LINES   lines as fast as the upstream can send them
//   proxy_load latency LINES      one line at a time, each awaited by the caller
//   proxy_load direct LINES       the same over one bare loopback connection

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int relayPort = 8081;
constexpr int upstreamPort = 7999;
constexpr std::size_t lineSize = 40;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind 7999");
  if (::listen(fd, 16) != 0) die("listen");
  return fd;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int acceptOne(int listener) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) die("accept");
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) die("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Line i: 39 bytes of text that differ from line to line, then a line feed.
std::string lineText(std::size_t i) {
  char text[lineSize + 1];
  std::snprintf(text, sizeof text, "line %08zu abcdefghijklmnopqrstuvwxy\n", i);
  return std::string(text, lineSize);
}

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buffer_(1 << 18) {}

  // Bytes up to and including CR LF, without them.
  std::string_view lineCrlf() {
    for (;;) {
      auto* begin = buffer_.data() + start_;
      auto* found = static_cast<char*>(std::memchr(begin, '\n', end_ - start_));
      if (found != nullptr) {
        std::string_view line(begin, static_cast<std::size_t>(found - begin));
        start_ += line.size() + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
      }
      fill();
    }
  }

  std::string_view exactly(std::size_t n) {
    while (end_ - start_ < n) fill();
    std::string_view bytes(buffer_.data() + start_, n);
    start_ += n;
    return bytes;
  }

 private:
  void fill() {
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n <= 0) {
      std::fprintf(stderr, "the stream ended early\n");
      std::exit(1);
    }
    end_ += static_cast<std::size_t>(n);
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

void skipHead(Reader& reader) {
  while (!reader.lineCrlf().empty()) {}
}

// The next chunk's data; empty for the terminating chunk.
std::string_view nextChunk(Reader& reader) {
  std::size_t size = std::strtoul(std::string(reader.lineCrlf()).c_str(), nullptr, 16);
  std::string_view data = reader.exactly(size);
  reader.lineCrlf();
  return data;
}

struct Relay {
  int caller;
  int upstream;
};

Relay openRelay(int listener) {
  Relay relay{connectTo(relayPort), -1};
  sendAll(relay.caller, "GET /foo-proxy HTTP/1.1\r\nHost: bench\r\n\r\n");
  relay.upstream = acceptOne(listener);
  Reader request(relay.upstream);
  skipHead(request);
  return relay;
}

int throughput(std::size_t lines) {
  int listener = listenOn(upstreamPort);
  Relay relay = openRelay(listener);
  std::string body;
  body.reserve(lines * lineSize);
  for (std::size_t i = 0; i < lines; ++i) body += lineText(i);

  Clock::time_point started = Clock::now();
  std::thread upstream([&] {
    sendAll(relay.upstream, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    sendAll(relay.upstream, body);
    ::close(relay.upstream);
  });
  Reader reader(relay.caller);
  skipHead(reader);
  std::size_t received = 0;
  std::size_t damaged = 0;
  for (std::string_view chunk = nextChunk(reader); !chunk.empty(); chunk = nextChunk(reader)) {
    if (received >= lines || chunk != std::string_view(body).substr(received * lineSize, lineSize)) ++damaged;
    ++received;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  upstream.join();
  bool intact = received == lines && damaged == 0;
  std::printf("lines %zu  seconds %.3f  lines/s %.0f  intact %s\n", received, seconds, received / seconds,
              intact ? "yes" : "NO");
  return intact ? 0 : 1;
}

void report(std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("lines %zu  p50 %.1f us  p99 %.1f us\n", micros.size(), at(0.50), at(0.99));
}

// Sends one line upstream and waits for it at the caller, line after line.
int latency(std::size_t lines) {
  int listener = listenOn(upstreamPort);
  Relay relay = openRelay(listener);
  // The first line brings the answer's head along and is not timed.
  sendAll(relay.upstream, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + lineText(0));
  Reader reader(relay.caller);
  skipHead(reader);
  nextChunk(reader);
  std::vector<double> micros;
  micros.reserve(lines);
  for (std::size_t i = 0; i < lines; ++i) {
    std::string line = lineText(i);
    Clock::time_point sent = Clock::now();
    sendAll(relay.upstream, line);
    if (nextChunk(reader) != line) {
      std::fprintf(stderr, "line %zu came back damaged\n", i);
      std::exit(1);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  report(micros);
  return 0;
}

// The same ping over one bare loopback connection, the receiving side
// blocked in recv on a thread of its own as the caller of a relay is.
int direct(std::size_t lines) {
  int listener = listenOn(0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int receiver = connectTo(ntohs(address.sin_port));
  int sender = acceptOne(listener);
  std::vector<Clock::time_point> arrived(lines);
  std::atomic<std::size_t> received{0};
  std::thread receiving([&] {
    Reader reader(receiver);
    for (std::size_t i = 0; i < lines; ++i) {
      if (reader.exactly(lineSize) != lineText(i)) {
        std::fprintf(stderr, "line %zu came back damaged\n", i);
        std::exit(1);
      }
      arrived[i] = Clock::now();
      received.store(i + 1);
      received.notify_one();
    }
  });
  std::vector<double> micros;
  micros.reserve(lines);
  for (std::size_t i = 0; i < lines; ++i) {
    std::string line = lineText(i);
    Clock::time_point sent = Clock::now();
    sendAll(sender, line);
    received.wait(i);
    micros.push_back(std::chrono::duration<double, std::micro>(arrived[i] - sent).count());
  }
  receiving.join();
  report(micros);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: proxy_load throughput|latency|direct LINES\n");
    return 2;
  }
  std::string mode = argv[1];
  std::size_t lines = std::strtoul(argv[2], nullptr, 10);
  if (mode == "throughput") return throughput(lines);
  if (mode == "latency") return latency(lines);
  if (mode == "direct") return direct(lines);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
