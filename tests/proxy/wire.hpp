#pragma once

// Blocking loopback sockets and just enough HTTP/1.1 parsing to script an
// upstream and a caller byte by byte. Every wait is bounded, so a fault in
// the program under test fails a test instead of hanging it.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wire {

using namespace std::chrono_literals;

inline constexpr auto waitLimit = 60s;

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  bool valid() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  // Up to `max` bytes; "" at the end of the stream or at a failure.
  std::string receiveSome(std::size_t max = 65536);
  // Bytes up to and including `delimiter`; nullopt when the stream ends first.
  std::optional<std::string> receiveUntil(const std::string& delimiter);
  std::optional<std::string> receiveExactly(std::size_t n);
  std::string receiveToEnd();
  // Whether the peer closed the connection within the wait limit.
  bool closedByPeer();
  void close();

 private:
  int fd_;
  std::string pending_;
};

// Connects to 127.0.0.1:port; an invalid socket when nothing listens there.
// A small `receiveBuffer` makes the peer's sends wait for this side to read.
Socket connectTo(int port, int receiveBuffer = 0);
// Polls until something accepts on the port, or the limit passes.
bool waitForPort(int port, std::chrono::milliseconds limit = waitLimit);

class Listener {
 public:
  explicit Listener(int port);  // 127.0.0.1 only; port 0 for any
  ~Listener();
  bool valid() const { return fd_ >= 0; }
  // An invalid socket when no connection arrives within `limit`.
  Socket accept(std::chrono::milliseconds limit = waitLimit);

 private:
  int fd_;
};

struct Message {
  std::string startLine;
  std::multimap<std::string, std::string> fields;  // lower-case names
  std::string body;
  std::vector<std::string> chunks;  // the body's chunks as they were framed
  bool chunked = false;
  bool complete = false;  // chunked: the terminating chunk came

  std::vector<std::string> values(const std::string& lowerName) const;
  std::string field(const std::string& lowerName) const;  // "" when absent
};

// Reads a head and the body that its framing announces (Content-Length,
// chunked, or none for a request). Answers may pass `toEnd` to read a body
// without length until the connection closes, and `head` when no body may
// follow. nullopt when the head never completes.
std::optional<Message> readRequest(Socket& socket);
std::optional<Message> readAnswer(Socket& socket, bool head = false);
// Reads only the head of an answer; the body is left for readChunk.
std::optional<Message> readAnswerHead(Socket& socket);
// The next chunk's data; nullopt when the stream ends before a whole chunk.
std::optional<std::string> readChunk(Socket& socket);

std::string chunk(const std::string& data);
std::string gzip(const std::string& data);

}  // namespace wire
