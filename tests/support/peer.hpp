#pragma once

// The raw peer of a program under test: blocking loopback connections that
// send and read bytes exactly as they go over the wire, a listener that plays
// a scripted upstream, and just enough HTTP/1.1 to take a message apart.
// Every wait is bounded, so a fault in the program under test fails a test
// instead of hanging it.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/wait.hpp"

namespace testsupport {

// An HTTP message as read off the wire.
struct Message {
  bool arrived = false;  // the start line and the fields came whole
  std::string header;    // start line and field lines, each ending in CRLF
  std::string startLine;
  int status = 0;                                  // a response's status code; 0 for a request
  std::multimap<std::string, std::string> fields;  // lower-case names
  bool chunked = false;
  std::string body;
  std::vector<std::string> chunks;  // the body's chunks as they were framed
  bool complete = false;            // chunked: the terminating chunk came

  // Whether one field line is exactly `line` ("Name: value").
  bool has(const std::string& line) const { return header.find("\r\n" + line + "\r\n") != std::string::npos; }
  std::vector<std::string> values(const std::string& lowerName) const;
  std::string field(const std::string& lowerName) const;  // "" when absent
};

class Connection {
 public:
  Connection() = default;  // not connected
  // Connects to 127.0.0.1:port; not connected when nothing listens there.
  // A small `receiveBuffer` makes the peer's sends wait for this side to read.
  explicit Connection(int port, int receiveBuffer = 0);
  // Takes over an accepted descriptor.
  static Connection adopt(int fd);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  bool connected() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // How long each read waits for bytes (a minute at first).
  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // Sends what the peer takes; a peer that closes early is part of some tests.
  void send(std::string_view bytes);
  // Sends until everything is gone or the peer took nothing for `stall`;
  // returns how much it took.
  std::size_t sendUntilStalled(std::string_view bytes, std::chrono::milliseconds stall);

  // Up to `max` bytes; "" at the end of the stream, a failure or a timeout
  // (closed() and timedOut() tell which).
  std::string receiveSome(std::size_t max = 65536);
  // Bytes up to and including `delimiter`, or all that came before the
  // stream ended or the wait ran out.
  std::string receiveUntil(std::string_view delimiter);
  // `n` bytes, or all that came before the stream ended or the wait ran out.
  std::string receiveExactly(std::size_t n);
  std::string receiveToEnd();
  // Whether the peer closed or reset the connection within the timeout.
  bool closedByPeer();
  // Whether bytes or the end of the stream came within `limit`: what a peer
  // that trickles its request waits on between two pieces.
  bool answeredWithin(std::chrono::milliseconds limit);
  // Whether the stream ended, and whether a read ever ran out of time.
  bool closed() const { return closed_; }
  bool timedOut() const { return timedOut_; }

  // Ends this side's sending; reading goes on.
  void shutWrite();
  void close();
  // Closes with a reset instead of the orderly end.
  void reset();

  // The start line and fields of the next message; its body is left.
  Message readHeader();
  // The next chunk's data: "" for the terminating chunk, nullopt when the
  // stream ends or the wait runs out before a whole chunk came.
  std::optional<std::string> readChunk();
  // A body of `length` bytes, or up to the close when `length` < 0.
  std::string readBody(long length);

 private:
  explicit Connection(int fd, std::nullptr_t) : fd_(fd) {}

  int fd_ = -1;
  std::string pending_;  // read past what a caller asked for
  std::chrono::milliseconds timeout_ = waitLimit;
  bool closed_ = false;
  bool timedOut_ = false;
};

// Reads a request and the body that its framing announces.
Message readRequest(Connection& connection);
// Reads a response and its body: by its length, chunked, or up to the close.
// `toHead`: the response to a HEAD request, which has no body.
Message readResponse(Connection& connection, bool toHead = false);

// A scripted server on 127.0.0.1, not inherited by programs started later.
class Listener {
 public:
  explicit Listener(int port);  // port 0 for any
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool valid() const { return fd_ >= 0; }
  int port() const;
  // Not connected when no connection arrives within `limit`.
  Connection accept(std::chrono::milliseconds limit = waitLimit);

 private:
  int fd_;
};

// One whole exchange on a fresh connection, closed after the response.
// `fields`: more header lines, each ending in "\r\n".
Message post(int port, const std::string& path, const std::string& body, const std::string& fields = "");
Message get(int port, const std::string& path);

// Polls until something accepts connections on the port; false after `limit`.
bool waitForPort(int port, std::chrono::milliseconds limit = waitLimit);

// The chunked framing of one chunk holding `data`.
std::string chunk(const std::string& data);
// `data` as one gzip member.
std::string gzip(const std::string& data);

}  // namespace testsupport
