/*
 * Blocking loopback sockets that let a test play either end of an HTTP/1.1 exchange and see
 * exactly what arrived. Reads go through receiveSome, which hands out the bytes kept in pending_
 * before it touches the socket; receiveUntil puts back what it read too far, so header, chunks and
 * body can be read one after another in that order. Failures are not thrown: a descriptor of -1, a
 * short or empty result, or a message not marked as arrived tells the caller.
 */
#include "tests/support/peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <utility>

namespace testsupport {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Also true when the peer has closed or the socket has failed, since poll reports those as well;
// the recv that follows tells which it is.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Only the empty last chunk marks the message complete. If the stream breaks off or times out
// earlier, the chunks so far are kept and complete is left unset.
void readChunkedBody(Connection& connection, Message& message) {
  for (;;) {
    auto data = connection.readChunk();
    if (!data) return;
    if (data->empty()) {
      message.complete = true;
      return;
    }
    message.body += *data;
    message.chunks.push_back(*data);
  }
}

Message readMessage(Connection& connection, bool toEnd, bool withBody) {
  Message message = connection.readHeader();
  if (!message.arrived || !withBody) return message;
  // Chunked coding is looked at before the length, and a body with neither is read up to the close
  // only for responses. A request without a length has no body, and reading on would wait for the
  // timeout.
  if (message.chunked) {
    readChunkedBody(connection, message);
    return message;
  }
  std::string length = message.field("content-length");
  if (!length.empty()) {
    message.body = connection.readBody(std::atol(length.c_str()));
  } else if (toEnd) {
    message.body = connection.readBody(-1);
  }
  return message;
}

}  // namespace

// Names are stored in lower case by readHeader, so a name with capitals finds nothing.
std::vector<std::string> Message::values(const std::string& lowerName) const {
  std::vector<std::string> out;
  auto [from, to] = fields.equal_range(lowerName);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

std::string Message::field(const std::string& lowerName) const {
  auto it = fields.find(lowerName);
  return it == fields.end() ? "" : it->second;
}

Connection::Connection(int port, int receiveBuffer) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  // Set before connecting, because TCP settles the window scale in the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

// The nullptr picks the constructor that takes a descriptor over the one that takes a port.
Connection Connection::adopt(int fd) { return Connection(fd, nullptr); }

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      timeout_(other.timeout_),
      closed_(other.closed_),
      timedOut_(other.timedOut_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    timeout_ = other.timeout_;
    closed_ = other.closed_;
    timedOut_ = other.timedOut_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::shutWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Connection::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of the usual
  // orderly end.
  linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close();
}

void Connection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t Connection::sendUntilStalled(std::string_view bytes, std::chrono::milliseconds stall) {
  // Splits the limit into seconds and microseconds: 1500 ms gives 1 and 500,000. The option stays
  // on the socket, so later sends are bound by it too.
  timeval limit{static_cast<time_t>(stall.count() / 1000), static_cast<suseconds_t>(stall.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// An empty result means a timeout, a close or no descriptor; timedOut_ and closed_ tell the first
// two apart. Ask for at least one byte, as a recv of none returns 0 and would count as a close.
std::string Connection::receiveSome(std::size_t max) {
  if (!pending_.empty()) {
    std::string out = pending_.substr(0, max);
    pending_.erase(0, out.size());
    return out;
  }
  if (fd_ < 0 || closed_) return "";
  if (!readable(fd_, timeout_)) {
    timedOut_ = true;
    return "";
  }
  std::string out(max, '\0');
  ssize_t n = ::recv(fd_, out.data(), max, 0);
  if (n <= 0) closed_ = true;
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string Connection::receiveUntil(std::string_view delimiter) {
  std::string got;
  for (;;) {
    // The search covers all that has come, not just the last piece, because a delimiter may be
    // split over two reads.
    auto at = got.find(delimiter);
    if (at != std::string::npos) {
      // What follows the delimiter goes in front of the bytes still pending, which came later.
      pending_ = got.substr(at + delimiter.size()) + pending_;
      return got.substr(0, at + delimiter.size());
    }
    std::string more = receiveSome();
    if (more.empty()) return got;
    got += more;
  }
}

std::string Connection::receiveExactly(std::size_t n) {
  std::string got;
  while (got.size() < n) {
    std::string more = receiveSome(n - got.size());
    if (more.empty()) break;
    got += more;
  }
  return got;
}

std::string Connection::receiveToEnd() {
  std::string got;
  for (std::string more = receiveSome(); !more.empty(); more = receiveSome()) got += more;
  return got;
}

bool Connection::answeredWithin(std::chrono::milliseconds limit) {
  return !pending_.empty() || closed_ || fd_ < 0 || readable(fd_, limit);
}

// Peeks, so a byte that is there stays for the next read. Unread data or a timeout counts as not
// closed.
bool Connection::closedByPeer() {
  if (!pending_.empty()) return false;
  if (fd_ < 0 || closed_) return closed_;
  if (!readable(fd_, timeout_)) return false;
  char byte;
  closed_ = ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
  return closed_;
}

Message Connection::readHeader() {
  Message message;
  std::string text = receiveUntil("\r\n\r\n");
  if (!text.ends_with("\r\n\r\n")) {
    // An unfinished header is put back, so the caller can still read the bytes that did come.
    pending_ = text + pending_;
    return message;
  }
  message.arrived = true;
  message.header = text.substr(0, text.size() - 2);
  std::istringstream lines(text.substr(0, text.size() - 4));
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  message.startLine = line;
  // The status starts after the nine characters of "HTTP/1.1 ", and twelve is the least that holds
  // its three digits.
  if (line.starts_with("HTTP/") && line.size() >= 12) message.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    message.fields.emplace(lower(line.substr(0, colon)), value);
  }
  message.chunked = lower(message.field("transfer-encoding")) == "chunked";
  return message;
}

// An empty string is the last chunk, nullopt a broken or cut one. Parsing stops at the first
// character that is not a hex digit, so "5;x" gives 5.
std::optional<std::string> Connection::readChunk() {
  std::string sizeLine = receiveUntil("\r\n");
  std::size_t size = 0;
  auto [end, ec] = std::from_chars(sizeLine.data(), sizeLine.data() + sizeLine.size(), size, 16);
  if (!sizeLine.ends_with("\r\n") || ec != std::errc() || end == sizeLine.data()) return std::nullopt;
  std::string data = receiveExactly(size + 2);
  if (data.size() != size + 2 || !data.ends_with("\r\n")) return std::nullopt;
  data.resize(size);
  return data;
}

std::string Connection::readBody(long length) {
  if (length >= 0) return receiveExactly(static_cast<std::size_t>(length));
  return receiveToEnd();
}

Message readRequest(Connection& connection) { return readMessage(connection, false, true); }

// An answer to HEAD may state a length but carries no body, so waiting for one would run into the
// timeout.
Message readResponse(Connection& connection, bool toHead) { return readMessage(connection, true, !toHead); }

Listener::Listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 256) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// If nobody connects in time, the result is a Connection without a socket.
Connection Listener::accept(std::chrono::milliseconds limit) {
  if (fd_ < 0 || !readable(fd_, limit)) return Connection();
  return Connection::adopt(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

// Each line in fields must end in CRLF, as Content-Length follows directly.
Message post(int port, const std::string& path, const std::string& body, const std::string& fields) {
  Connection c(port);
  c.send("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + fields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  return readResponse(c);
}

Message get(int port, const std::string& path) {
  Connection c(port);
  c.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  return readResponse(c);
}

// Each try is a real connection, closed at once, which the listener gets to see.
bool waitForPort(int port, std::chrono::milliseconds limit) {
  return waitUntil([port] { return Connection(port).connected(); }, limit);
}

std::string chunk(const std::string& data) {
  // The size is in hex: 26 bytes of data give "1a".
  char sizeLine[24];
  int n = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", data.size());
  return std::string(sizeLine, static_cast<std::size_t>(n)) + data + "\r\n";
}

std::string gzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, a single deflate call can finish the stream.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace testsupport
