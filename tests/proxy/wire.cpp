/*
 * Moves bytes over blocking loopback sockets and cuts them into HTTP heads, bodies and chunks. The
 * parsing functions pull from a Socket through receiveUntil and receiveExactly, which both draw on
 * receiveSome. Bytes read past a delimiter are kept in pending_ and handed out before the kernel
 * is asked again, so a head, its body and the next message can be read in turn from one Socket.
 * Failures come back as an empty string, nullopt or an invalid socket.
 */
#include "wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <thread>

namespace wire {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A hang-up or an error also makes poll return a positive count, so a closed connection counts as
// readable and the recv that follows reports it.
bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::optional<Message> readHead(Socket& socket) {
  auto head = socket.receiveUntil("\r\n\r\n");
  if (!head) return std::nullopt;
  Message message;
  std::istringstream lines(head->substr(0, head->size() - 4));
  std::string line;
  std::getline(lines, line);
  message.startLine = line.substr(0, line.size() - 1);
  while (std::getline(lines, line)) {
    // Cutting the final four bytes of the head also took the last field's line end, so that line
    // has no carriage return to drop.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Names are stored in lower case, so lookups must pass lower-case names. Repeated fields keep
    // their order of arrival.
    message.fields.emplace(lower(line.substr(0, colon)), value);
  }
  message.chunked = lower(message.field("transfer-encoding")) == "chunked";
  return message;
}

// An empty chunk is the terminator. If the stream stops earlier, the chunks read so far stay in
// the message and `complete` stays false, which is how a caller of readMessage can tell a cut body
// from a whole one.
bool readChunkedBody(Socket& socket, Message& message) {
  for (;;) {
    auto data = readChunk(socket);
    if (!data) return false;
    if (data->empty()) {
      message.complete = true;
      return true;
    }
    message.body += *data;
    message.chunks.push_back(*data);
  }
}

// Chunked framing is looked at before Content-Length, and reading to the end comes last. A body
// shorter than its announced length is dropped: the message is still returned, with an empty body.
std::optional<Message> readMessage(Socket& socket, bool toEnd, bool head) {
  auto message = readHead(socket);
  if (!message || head) return message;
  if (message->chunked) {
    readChunkedBody(socket, *message);
    return message;
  }
  std::string length = message->field("content-length");
  if (!length.empty()) {
    auto body = socket.receiveExactly(std::stoul(length));
    if (body) message->body = *body;
  } else if (toEnd) {
    message->body = socket.receiveToEnd();
  }
  return message;
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten, or it would leak. Without the
    // self-check above, moving a socket to itself would close the descriptor it has to keep.
    close();
    fd_ = other.fd_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Socket::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process. One call may take just part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string Socket::receiveSome(std::size_t max) {
  if (!pending_.empty()) {
    std::string out = pending_.substr(0, max);
    pending_.erase(0, out.size());
    return out;
  }
  // A timeout, the end of the stream and a failure all give "", so callers cannot tell them apart.
  if (fd_ < 0 || !readable(fd_, waitLimit)) return "";
  std::string out(max, '\0');
  ssize_t n = ::recv(fd_, out.data(), max, 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::optional<std::string> Socket::receiveUntil(const std::string& delimiter) {
  std::string got;
  for (;;) {
    // The whole of `got` is searched each time because a delimiter may be split over two receives.
    auto at = got.find(delimiter);
    if (at != std::string::npos) {
      // The surplus is older than what pending_ still holds, so it goes in front. From
      // "5\r\nhello\r\n" and the delimiter "\r\n", the caller gets "5\r\n" and "hello\r\n" waits
      // for the next read.
      pending_ = got.substr(at + delimiter.size()) + pending_;
      return got.substr(0, at + delimiter.size());
    }
    std::string more = receiveSome();
    if (more.empty()) return std::nullopt;
    got += more;
  }
}

std::optional<std::string> Socket::receiveExactly(std::size_t n) {
  std::string got;
  while (got.size() < n) {
    // Asks for no more than is missing, so nothing has to be put back; with n = 0 the socket is
    // not touched.
    std::string more = receiveSome(n - got.size());
    if (more.empty()) return std::nullopt;
    got += more;
  }
  return got;
}

std::string Socket::receiveToEnd() {
  std::string got;
  for (std::string more = receiveSome(); !more.empty(); more = receiveSome()) got += more;
  return got;
}

bool Socket::closedByPeer() {
  if (!pending_.empty()) return false;
  if (!readable(fd_, waitLimit)) return false;
  char byte;
  // Peeking leaves a byte that did arrive for the next read. Unread data, here or in pending_,
  // gives false.
  return ::recv(fd_, &byte, 1, MSG_PEEK) <= 0;
}

Socket connectTo(int port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting, because the window scale that TCP agrees on in the handshake depends on
  // the buffer size.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return Socket();
  }
  return Socket(fd);
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each probe that succeeds is a real connection, closed at once by the temporary's destructor,
    // so the listening program sees one extra connection.
    if (connectTo(port).valid()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

Listener::Listener(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Socket Listener::accept(std::chrono::milliseconds limit) {
  if (!readable(fd_, limit)) return Socket();
  return Socket(::accept(fd_, nullptr, nullptr));
}

std::vector<std::string> Message::values(const std::string& lowerName) const {
  std::vector<std::string> out;
  auto [from, to] = fields.equal_range(lowerName);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

// A field that is present but empty looks like an absent one. For a repeated name the map does not
// promise which value find returns; use values there.
std::string Message::field(const std::string& lowerName) const {
  auto it = fields.find(lowerName);
  return it == fields.end() ? "" : it->second;
}

// A request without a length is taken to have no body: its sender keeps the connection open for
// the answer, so reading to the end would block.
std::optional<Message> readRequest(Socket& socket) { return readMessage(socket, false, false); }

std::optional<Message> readAnswer(Socket& socket, bool head) { return readMessage(socket, true, head); }

std::optional<Message> readAnswerHead(Socket& socket) { return readHead(socket); }

std::optional<std::string> readChunk(Socket& socket) {
  auto sizeLine = socket.receiveUntil("\r\n");
  if (!sizeLine) return std::nullopt;
  // Parsing stops at the first character that is not a hex digit, so "1a\r\n" gives 26.
  std::size_t size = std::stoul(*sizeLine, nullptr, 16);
  auto data = socket.receiveExactly(size + 2);
  if (!data || data->substr(size) != "\r\n") return std::nullopt;
  return data->substr(0, size);
}

// Empty data gives "0\r\n\r\n", which is the chunk that ends a body; 26 bytes start with "1a\r\n".
std::string chunk(const std::string& data) {
  std::ostringstream out;
  out << std::hex << data.size() << "\r\n" << data << "\r\n";
  return out.str();
}

std::string gzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets a single deflate call with Z_FINISH write the whole stream.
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

}  // namespace wire
