#pragma once

// A blocking HTTP/1.1 peer for tests: sends raw bytes, reads an answer's head,
// its chunks one by one or its whole body. Every read gives up after a few
// seconds so that a fault fails the test instead of hanging it.

#include <chrono>
#include <optional>
#include <string>

namespace wire {

struct Head {
  int status = 0;
  std::string text;  // the whole head, for searching field lines
  bool has(const std::string& line) const { return text.find("\r\n" + line + "\r\n") != std::string::npos; }
};

class Connection {
 public:
  // receiveBuffer > 0 shrinks the socket's receive buffer, for a reader that
  // is to fall behind.
  explicit Connection(int port, int receiveBuffer = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  void setTimeout(std::chrono::milliseconds timeout);

  Head readHead();
  // The next chunk's data; nullopt at the terminating chunk, a close or a
  // timeout (see closed() and timedOut()).
  std::optional<std::string> readChunk();
  // A body of the given length, or up to the close when length < 0.
  std::string readBody(long length);
  bool closed() const { return closed_; }
  bool timedOut() const { return timedOut_; }

 private:
  bool fill();
  std::optional<std::string> readLine();
  std::optional<std::string> take(std::size_t n);

  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
  bool timedOut_ = false;
};

// One whole exchange on a fresh connection: status and body of the answer.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};
// `fields`: more header lines, each ending in "\r\n".
Answer post(int port, const std::string& path, const std::string& body, const std::string& fields = "");
Answer get(int port, const std::string& path);

// True once something accepts connections on the port, false after `within`
// (a zero `within` tries once).
bool waitForPort(int port, std::chrono::milliseconds within);

}  // namespace wire
