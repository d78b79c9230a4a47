/*
 * Speaks raw HTTP/1.1 over blocking loopback sockets, so a test sees the bytes as they came. Reads
 * share one buffer: fill() appends whatever arrives, and the line, count, head and chunk readers
 * cut their part from its front, leaving the rest for the next call. A message therefore has to be
 * read in wire order, head before body. post() and get() run that whole sequence on a connection
 * of their own.
 */
#include "wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

namespace wire {

namespace {

int connectTo(int port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The leading CRLF keeps a longer name that merely ends in Content-Length from matching. Without
// the field, -1 makes readBody() read up to the close.
long contentLength(const std::string& head) {
  for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
    auto at = head.find(name);
    if (at != std::string::npos) return std::strtol(head.c_str() + at + std::char_traits<char>::length(name), nullptr, 10);
  }
  return -1;
}

}  // namespace

Connection::Connection(int port, int receiveBuffer) : fd_(connectTo(port, receiveBuffer)) {
  setTimeout(std::chrono::seconds(60));
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::setTimeout(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return;
  // 1500 ms becomes 1 s and 500000 µs. A zero timeval would mean waiting without limit.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Connection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

bool Connection::fill() {
  if (fd_ < 0 || closed_) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n > 0) {
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // A timeout leaves closed_ unset, so a later read may try again; an end of stream or another
  // error stops all further reads.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut_ = true;
  else closed_ = true;
  return false;
}

std::optional<std::string> Connection::readLine() {
  for (;;) {
    auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

// All or nothing: when the stream falls short, what did arrive stays in buffer_.
std::optional<std::string> Connection::take(std::size_t n) {
  while (buffer_.size() < n)
    if (!fill()) return std::nullopt;
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

Head Connection::readHead() {
  Head head;
  for (;;) {
    auto end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Keeps the last field's CRLF and drops only the blank line.
      head.text = buffer_.substr(0, end + 2);
      buffer_.erase(0, end + 4);
      break;
    }
    if (!fill()) return head;
  }
  // The code follows the nine characters of "HTTP/1.1 ".
  if (head.text.size() > 12) head.status = std::atoi(head.text.c_str() + 9);
  return head;
}

std::optional<std::string> Connection::readChunk() {
  auto sizeLine = readLine();
  if (!sizeLine) return std::nullopt;
  std::size_t size = std::strtoul(sizeLine->c_str(), nullptr, 16);
  // The two extra bytes are the CRLF after the data: for "5\r\nhello\r\n" this takes 7 and returns
  // 5. The terminating chunk gives nullopt, just as a failed read does.
  auto data = take(size + 2);
  if (!data || size == 0) return std::nullopt;
  return data->substr(0, size);
}

std::string Connection::readBody(long length) {
  if (length >= 0) return take(static_cast<std::size_t>(length)).value_or("");
  while (fill()) {
  }
  return std::exchange(buffer_, {});
}

Answer post(int port, const std::string& path, const std::string& body, const std::string& fields) {
  Connection c(port);
  c.send("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  Head head = c.readHead();
  return Answer{head.status, head.text, c.readBody(contentLength(head.text))};
}

Answer get(int port, const std::string& path) {
  Connection c(port);
  c.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  Head head = c.readHead();
  return Answer{head.status, head.text, c.readBody(contentLength(head.text))};
}

bool waitForPort(int port, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int fd = connectTo(port, 0);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // Tested after the attempt, so even a zero limit tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace wire
