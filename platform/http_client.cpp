#include "http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/optional.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "answer_decoding.hpp"
#include "deadline.hpp"
#include "quote.hpp"

namespace platform::http {

namespace detail {

// Open connections that no exchange uses, by the "host:port" they lead to.
struct IdleConnections {
  struct Idle {
    boost::asio::ip::tcp::socket socket;
    boost::asio::ip::tcp::endpoint peer;
  };
  explicit IdleConnections(std::size_t limit) : limit(limit) {}
  std::size_t limit;  // for each origin
  std::unordered_map<std::string, std::vector<Idle>> byOrigin;
};

}  // namespace detail

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Operations are awaited as deferred operations: the wait then needs no
// coroutine frame of its own, which thousands of waiting streams would each hold.
constexpr auto tuple = asio::as_tuple(asio::deferred);
constexpr auto connectLimit = std::chrono::seconds(30);
constexpr int keepAliveSeconds = 30;
constexpr std::size_t headerLimit = 1 << 20;
constexpr std::size_t uploadPiece = 16 * 1024;
constexpr std::string_view userAgent = "grip-rig/1.0";

std::pair<ClientResponse, Error> failure(Error error) { return {ClientResponse{}, std::move(error)}; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

bool isDigits(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// System messages read "Connection refused"; errors here read like the rest
// of the wording around them, in lower case.
std::string systemMessage(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = lower(text[0]);
  return text;
}

// The port to dial: 80 when the URL names none.
std::string_view portOrDefault(std::string_view port) { return port.empty() ? "80" : port; }

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  out += ':';
  out += port;
  return out;
}

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// ---------------------------------------------------------------------------
// URLs

// What the client needs of an absolute URL. Boost.URL checks the syntax; the
// authority is split and checked here, before Boost.URL's parse: versions of
// it differ on a malformed port (1.81 reads "http://localhost:-1/" as an empty
// port and a path without "/", 1.83 rejects it as "leftover"), and the
// client's error texts must not.
struct Url {
  std::string scheme;    // lower case
  std::string host;      // without IPv6 brackets, for dialing
  std::string port;      // digits; empty when the URL names none
  std::string hostPort;  // the Host value: host and port as written, no user info
  std::string target;    // path (at least "/") and query
  std::string absolute;  // the URL without its fragment
};

// Splits what follows "http://" into host, port and target. Returns an empty
// text when they are usable, otherwise the reason.
std::string splitAuthority(std::string_view rest, Url& url) {
  std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view hostPort = rest.substr(0, authorityEnd);
  std::string_view pathAndQuery = rest.substr(authorityEnd);
  pathAndQuery = pathAndQuery.substr(0, pathAndQuery.find('#'));
  if (auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);

  std::string_view host;
  std::string_view colonPort;
  if (hostPort.starts_with('[')) {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    host = hostPort.substr(1, close - 1);
    colonPort = hostPort.substr(close + 1);
    if (!colonPort.empty() && colonPort[0] != ':') return "invalid port " + quote(colonPort) + " after host";
  } else {
    auto colon = hostPort.find(':');
    host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos) colonPort = hostPort.substr(colon);
  }
  if (!colonPort.empty() && !isDigits(colonPort.substr(1))) {
    return "invalid port " + quote(colonPort) + " after host";
  }
  if (host.empty()) return "empty host";

  url.host = host;
  url.port = colonPort.empty() ? "" : colonPort.substr(1);
  url.hostPort = hostPort;
  if (url.hostPort.ends_with(':')) url.hostPort.pop_back();
  url.target = pathAndQuery.starts_with('/') ? std::string(pathAndQuery) : "/" + std::string(pathAndQuery);
  return "";
}

// Returns an empty text when `text` is usable, otherwise the reason.
std::string parseUrl(std::string_view text, Url& url) {
  auto colon = text.find(':');
  bool http = colon != std::string_view::npos && lowered(text.substr(0, colon)) == "http";
  bool hasAuthority = http && text.substr(colon + 1).starts_with("//");
  if (hasAuthority) {
    if (auto reason = splitAuthority(text.substr(colon + 3), url); !reason.empty()) return reason;
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return parsed.error().message();
  url.scheme = lowered(parsed->scheme());
  url.absolute = text.substr(0, text.find('#'));
  if (url.scheme == "http" && !hasAuthority) return "missing host";
  return "";
}

// Resolves a Location value against the URL it answered.
std::string resolveReference(const std::string& base, std::string_view reference, std::string& out) {
  auto baseUrl = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!baseUrl) return baseUrl.error().message();
  if (!ref) return ref.error().message();
  boost::urls::url resolved;
  auto done = boost::urls::resolve(*baseUrl, *ref, resolved);
  if (!done) return done.error().message();
  out = std::string(resolved.buffer());
  return "";
}

// ---------------------------------------------------------------------------
// Proxy selection from the environment

std::string environment(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string_view trimmed(std::string_view s) {
  auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool inNetwork(const asio::ip::address& address, std::string_view cidr) {
  auto slash = cidr.find('/');
  error_code ec;
  auto network = asio::ip::make_address(std::string(cidr.substr(0, slash)), ec);
  std::string_view bitsText = cidr.substr(slash + 1);
  if (ec || bitsText.empty() || !isDigits(bitsText) || bitsText.size() > 3) return false;
  if (network.is_v4() != address.is_v4()) return false;
  std::vector<unsigned char> a, n;
  if (address.is_v4()) {
    auto x = address.to_v4().to_bytes(), y = network.to_v4().to_bytes();
    a.assign(x.begin(), x.end());
    n.assign(y.begin(), y.end());
  } else {
    auto x = address.to_v6().to_bytes(), y = network.to_v6().to_bytes();
    a.assign(x.begin(), x.end());
    n.assign(y.begin(), y.end());
  }
  std::size_t bits = std::stoul(std::string(bitsText));
  if (bits > a.size() * 8) return false;
  for (std::size_t i = 0; i < bits; ++i) {
    unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((a[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry: "*", an address, a network in CIDR form, or a domain
// (".example.com" for its subdomains only, "example.com" for both), each
// with an optional ":port".
bool noProxyMatches(std::string_view entry, const std::string& host, std::string_view port) {
  if (entry == "*") return true;
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  bool hostIsAddress = !ec;
  if (entry.find('/') != std::string_view::npos) return hostIsAddress && inNetwork(address, entry);

  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    entryHost = entry.substr(1, close - 1);
    if (entry.substr(close + 1).starts_with(':')) entryPort = entry.substr(close + 2);
  } else if (auto colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon) {
    entryHost = entry.substr(0, colon);
    entryPort = entry.substr(colon + 1);
  }
  if (!entryPort.empty() && entryPort != port) return false;

  auto entryAddress = asio::ip::make_address(std::string(entryHost), ec);
  if (!ec) return hostIsAddress && entryAddress == address;
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  if (entryHost.empty()) return false;
  if (entryHost.starts_with('.')) return host.ends_with(entryHost);
  return host == entryHost || host.ends_with("." + std::string(entryHost));
}

bool useProxy(const Url& url) {
  std::string host = lowered(url.host);
  if (host == "localhost") return false;
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec && address.is_loopback()) return false;
  std::string_view port = portOrDefault(url.port);
  std::string setting = environment("NO_PROXY", "no_proxy");
  std::string_view list = setting;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = lowered(trimmed(list.substr(0, comma)));
    if (!entry.empty() && noProxyMatches(entry, host, port)) return false;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

// The proxy for `url`, if any; an unusable proxy setting is an error.
Error proxyFor(const Url& url, std::optional<Url>& proxy) {
  std::string value = environment("HTTP_PROXY", "http_proxy");
  if (value.empty() || !useProxy(url)) return Error();
  std::string withScheme = value.find("://") == std::string::npos ? "http://" + value : value;
  Url parsed;
  std::string cause = parseUrl(withScheme, parsed);
  if (cause.empty() && parsed.scheme != "http") cause = "unsupported proxy scheme " + quote(parsed.scheme);
  if (!cause.empty()) return Error("invalid proxy address " + quote(value) + ": " + cause);
  proxy = std::move(parsed);
  return Error();
}

// ---------------------------------------------------------------------------
// The connection and its watchers

// One upstream connection. The cancellation signal may strike from other
// threads: it posts `abort` to the connection's executor. The connect limit
// strikes on that executor's context. `abort` closes the socket so that
// whatever waits on it returns at once.
struct Connection {
  Connection(const asio::any_io_executor& executor, Cancel cancel) : socket(executor), cancel(std::move(cancel)) {}

  void abort() {
    if (resolver != nullptr) resolver->cancel();
    error_code ignored;
    socket.close(ignored);
  }

  bool stopped() const { return canceled || cancel.fired(); }

  tcp::socket socket;
  tcp::endpoint peer;  // kept for error texts: a socket reset by its peer no longer tells it
  Cancel cancel;
  Cancel::Registration watch;
  tcp::resolver* resolver = nullptr;  // set while a lookup runs
  bool canceled = false;
  bool timedOut = false;
  bool sentAny = false;  // a byte of the request went out: it must never be sent twice
};

void watchCancel(const std::shared_ptr<Connection>& conn) {
  // Only the weak pointer is captured, so that the callback of each of many
  // thousands of waiting streams stays small; the executor is asked for when
  // the signal fires, as long as the connection is still there.
  conn->watch = conn->cancel.onFire([weak = std::weak_ptr<Connection>(conn)] {
    auto alive = weak.lock();
    if (!alive) return;
    asio::post(alive->socket.get_executor(), [weak] {
      if (auto c = weak.lock()) {
        c->canceled = true;
        c->abort();
      }
    });
  });
}

Error socketError(std::string_view op, const Connection& conn, const error_code& ec) {
  std::string text = std::string(op) + " tcp ";
  error_code localError;
  auto local = conn.socket.local_endpoint(localError);
  if (!localError) text += endpointText(local) + "->";
  return Error(text + endpointText(conn.peer) + ": " + std::string(op) + ": " + systemMessage(ec));
}

void tuneSocket(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  socket.set_option(tcp::no_delay(true), ignored);
  int seconds = keepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

asio::awaitable<Error> lookup(const std::shared_ptr<Connection>& conn, const std::string& host, std::string_view port,
                              std::vector<tcp::endpoint>& endpoints) {
  tcp::resolver resolver(conn->socket.get_executor());
  conn->resolver = &resolver;
  auto [ec, results] = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service, tuple);
  conn->resolver = nullptr;
  if (conn->canceled) co_return Error::canceled();
  std::string prefix = "dial tcp: lookup " + host + ": ";
  if (conn->timedOut) co_return Error(prefix + "i/o timeout");
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    co_return Error(prefix + "no such host");
  }
  if (ec) co_return Error(prefix + systemMessage(ec));
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return Error();
}

// The address of a host written as one, with the port; false for a name,
// which needs a lookup.
bool literalEndpoint(const std::string& host, std::string_view port, std::vector<tcp::endpoint>& endpoints) {
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return false;
  endpoints.emplace_back(address, static_cast<unsigned short>(std::stoul(std::string(port))));
  return true;
}

// Opens and tunes the socket for `endpoint`; a failure goes to `first` unless
// an earlier one is there.
bool openSocket(tcp::socket& socket, const tcp::endpoint& endpoint, Error& first) {
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) {
    tuneSocket(socket);
    return true;
  }
  if (!first) first = Error("dial tcp " + endpointText(endpoint) + ": socket: " + systemMessage(ec));
  return false;
}

void closeSocket(tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

// ---------------------------------------------------------------------------
// Idle connections kept for reuse

// Whether an idle connection can carry a request: nothing is there to read.
// A close by the origin reads as an end, and bytes nobody asked for mean the
// connection is out of step; either way it is given up.
bool stillOpen(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Moves the most recently used open connection to `origin` into `conn`;
// false when there is none. The closed ones met on the way are dropped.
bool takeIdle(detail::IdleConnections& idle, const std::string& origin, Connection& conn) {
  auto found = idle.byOrigin.find(origin);
  if (found == idle.byOrigin.end()) return false;
  auto& connections = found->second;
  while (!connections.empty()) {
    detail::IdleConnections::Idle entry = std::move(connections.back());
    connections.pop_back();
    if (stillOpen(entry.socket)) {
      conn.socket = std::move(entry.socket);
      conn.peer = entry.peer;
      return true;
    }
  }
  return false;
}

// Keeps the connection's socket for the next exchange, or closes it when the
// origin has enough kept already. The connection is left without a socket,
// so that a late cancellation of the exchange that used it touches nothing.
void putIdle(detail::IdleConnections& idle, const std::string& origin, Connection& conn) {
  auto& connections = idle.byOrigin[origin];
  if (connections.size() >= idle.limit) {
    closeSocket(conn.socket);
    return;
  }
  connections.push_back({std::move(conn.socket), conn.peer});
}

// Where a connection goes once its answer's body has been read to the end.
struct PoolReturn {
  std::weak_ptr<detail::IdleConnections> idle;
  std::string origin;
};

// What a dial keeps until the connection is open: the connect limit, the
// addresses to try and the first failure. On the heap, so that it goes once
// the connection is open rather than with the exchange's frame.
struct Dialing {
  explicit Dialing(Connection& c)
      : conn(c), limit(c.socket.get_executor(), connectLimit, [&c] {
          c.timedOut = true;
          c.abort();
        }) {}

  Connection& conn;
  Deadline limit;
  std::vector<tcp::endpoint> endpoints;
  std::size_t next = 0;
  Error first;
};

// Starts a dial to host:port within the connect limit. The addresses are
// there at once for a host written as an address; a name leaves them empty
// for a lookup.
Error startDial(Connection& conn, const std::string& host, std::string_view port,
                std::unique_ptr<Dialing>& dialing) {
  port = portOrDefault(port);
  if (port.size() > 5 || std::stoul(std::string(port)) > 65535) {
    return Error("dial tcp: address " + joinHostPort(host, port) + ": invalid port");
  }
  dialing = std::make_unique<Dialing>(conn);
  literalEndpoint(host, port, dialing->endpoints);
  return Error();
}

// The next address to connect to, with the socket opened for it; null when
// none is left or the dial has to stop, with the reason in `error`.
const tcp::endpoint* nextAddress(Dialing& dialing, const std::string& host, std::string_view port, Error& error) {
  Connection& conn = dialing.conn;
  while (dialing.next < dialing.endpoints.size()) {
    if (conn.canceled) {
      error = Error::canceled();
      return nullptr;
    }
    if (conn.timedOut) break;
    const tcp::endpoint& endpoint = dialing.endpoints[dialing.next++];
    if (openSocket(conn.socket, endpoint, dialing.first)) return &endpoint;
  }
  if (conn.timedOut) error = Error("dial tcp " + joinHostPort(host, portOrDefault(port)) + ": i/o timeout");
  else error = dialing.first;
  return nullptr;
}

// After a connect to `endpoint` that ended with `ec`: true once connected; a
// failure that ends the dial goes to `error`, any other is kept as the first
// one and the next address is tried.
bool connected(Dialing& dialing, const tcp::endpoint& endpoint, const error_code& ec, Error& error) {
  Connection& conn = dialing.conn;
  if (!ec) {
    conn.peer = endpoint;
    return true;
  }
  if (conn.canceled) error = Error::canceled();
  else if (conn.timedOut) error = Error("dial tcp " + endpointText(endpoint) + ": i/o timeout");
  else if (!dialing.first) dialing.first = Error("dial tcp " + endpointText(endpoint) + ": connect: " + systemMessage(ec));
  closeSocket(conn.socket);
  return false;
}

// ---------------------------------------------------------------------------
// Answer bodies

enum class Framing { None, Length, Chunked, UntilClose };

// The answer body as it comes off the connection, read straight into the
// caller's buffer. Bytes that arrived with the header are handed out first.
// A read takes what is there without blocking and otherwise waits until the
// socket is readable, so the caller's buffer is filled only as the read
// completes and is left alone while it waits (see Body).
class WireBody final : public Body {
 public:
  // `pool`: where the connection goes once the body has been read to its end;
  // null closes it with the body.
  WireBody(std::shared_ptr<Connection> conn, Framing framing, std::uint64_t length, std::string leftover,
           std::function<void(std::uint64_t)> onChunk, std::unique_ptr<PoolReturn> pool)
      : conn_(std::move(conn)),
        framing_(framing),
        remaining_(length),
        leftover_(std::move(leftover)),
        chunks_(std::move(onChunk)),
        pool_(std::move(pool)) {
    error_code ignored;
    conn_->socket.non_blocking(true, ignored);
  }

  // One coroutine frame per waiting read: with many thousands of idle
  // streams, every byte of a frame that waits counts, so all but the wait is
  // done by plain functions.
  asio::awaitable<ReadResult> read(std::span<char> buffer) override {
    ReadResult result;
    error_code waited;
    while (!advance(buffer, waited, result)) {
      std::tie(waited) = co_await conn_->socket.async_wait(tcp::socket::wait_read, tuple);
    }
    co_return result;
  }

 private:
  // Reads what is there without waiting, after a wait for readability that
  // ended with `waited`. True with the bytes, the end or the failure in
  // `result`; false when the socket has to be waited for.
  bool advance(std::span<char> buffer, const error_code& waited, ReadResult& result) {
    for (;;) {
      if (finished_) {
        result = ReadResult{0, finished_};
        return true;
      }
      std::span<char> room = roomFor(buffer);
      if (room.empty()) {
        finish(Error::eof());
        continue;
      }
      ReadResult raw;
      if (!leftover_.empty()) {
        raw = takeLeftover(room);
      } else if (conn_->stopped()) {
        raw.error = Error::canceled();
      } else if (waited) {
        raw = socketResult(waited, 0);
      } else {
        raw = readReady(room);
        if (raw.n == 0 && !raw.error) return false;
      }
      result = unframe(room, raw);
      if (result.error) finish(result.error);
      if (result.n > 0 || result.error) return true;
    }
  }

  // At the clean end of the body the connection goes back to its pool,
  // unless bytes beyond the body came with it.
  void finish(Error error) {
    finished_ = std::move(error);
    if (!pool_) return;
    auto idle = pool_->idle.lock();
    if (idle && finished_.isEof() && leftover_.empty() && !chunks_.overran() && !conn_->stopped())
      putIdle(*idle, pool_->origin, *conn_);
    pool_.reset();
  }

  // Where the next read may put bytes; empty once the body is complete.
  std::span<char> roomFor(std::span<char> buffer) const {
    switch (framing_) {
      case Framing::None:
        return {};
      case Framing::Length:
        return buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer.size())));
      case Framing::Chunked:
      case Framing::UntilClose:
        break;
    }
    return buffer;
  }

  ReadResult takeLeftover(std::span<char> room) {
    std::size_t n = std::min(room.size(), leftover_.size());
    std::memcpy(room.data(), leftover_.data(), n);
    leftover_.erase(0, n);
    if (leftover_.empty()) std::string().swap(leftover_);
    return ReadResult{n, Error()};
  }

  // What a readable socket holds, without blocking; nothing and no error
  // when the readiness was spurious, so that the caller waits again.
  ReadResult readReady(std::span<char> room) {
    error_code ec;
    std::size_t n = conn_->socket.read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return ReadResult{};
    return socketResult(ec, n);
  }

  ReadResult socketResult(const error_code& ec, std::size_t n) const {
    if (n > 0) return ReadResult{n, Error()};
    if (conn_->canceled) return ReadResult{0, Error::canceled()};
    if (ec == asio::error::eof) return ReadResult{0, Error::eof()};
    return ReadResult{0, socketError("read", *conn_, ec)};
  }

  // Applies the framing to what one raw read gave. A chunked read that held
  // only framing gives nothing and no error: the caller reads again.
  ReadResult unframe(std::span<char> room, ReadResult raw) {
    switch (framing_) {
      case Framing::None:
      case Framing::UntilClose:
        return raw;
      case Framing::Length:
        if (raw.error.isEof()) raw.error = Error::unexpectedEof();
        remaining_ -= raw.n;
        if (remaining_ == 0 && !raw.error) raw.error = Error::eof();
        return raw;
      case Framing::Chunked: {
        if (raw.error) return ReadResult{0, raw.error.isEof() ? Error::unexpectedEof() : raw.error};
        Error error;
        std::size_t n = chunks_.decode(room.data(), raw.n, error);
        if (error) return ReadResult{n, error};
        if (chunks_.done()) return ReadResult{n, Error::eof()};
        return ReadResult{n, Error()};
      }
    }
    return raw;
  }

  std::shared_ptr<Connection> conn_;
  Framing framing_;
  std::uint64_t remaining_;
  std::string leftover_;
  ChunkDecoder chunks_;
  Error finished_;
  std::unique_ptr<PoolReturn> pool_;
};

// ---------------------------------------------------------------------------
// The exchange

bool isToken(std::string_view s) {
  static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return c > 0x20 && c < 0x7f && separators.find(c) == std::string_view::npos;
  });
}

bool isFieldValue(std::string_view s) {
  return std::ranges::none_of(s, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool bodiless(std::string_view method) { return method != "POST" && method != "PUT" && method != "PATCH"; }

bool offersGzip(const ClientRequest& request) {
  return !request.header.has("Accept-Encoding") && !request.header.has("Range") && request.method != "HEAD";
}

// Fields the client derives itself; the caller's values for them are dropped.
bool derivedField(std::string_view name) {
  return equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Content-Length") ||
         equalsIgnoringCase(name, "Transfer-Encoding");
}

// Checks the request line and header fields before anything is sent, so that
// nothing a caller hands in can split the request.
Error checkHead(const ClientRequest& request, std::string_view host) {
  if (!isToken(request.method)) return Error("invalid method " + quote(request.method));
  if (!isFieldValue(host) || host.find(' ') != std::string_view::npos) {
    return Error("invalid Host value " + quote(host));
  }
  for (const auto& [name, values] : request.header.fields()) {
    if (derivedField(name)) continue;
    if (!isToken(name)) return Error("invalid header field name " + quote(name));
    for (const auto& value : values) {
      if (!isFieldValue(value)) return Error("invalid header field value for " + quote(name));
    }
  }
  return Error();
}

// The request line and header of a request that passed checkHead.
std::string renderHead(const ClientRequest& request, bool sendsBody, std::string_view target, std::string_view host) {
  std::string head = request.method + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
  if (!request.header.has("User-Agent")) head += "User-Agent: " + std::string(userAgent) + "\r\n";
  for (const auto& [name, values] : request.header.fields()) {
    if (derivedField(name)) continue;
    for (const auto& value : values) head += name + ": " + value + "\r\n";
  }
  if (sendsBody && request.contentLength > 0) {
    head += "Content-Length: " + std::to_string(request.contentLength) + "\r\n";
  } else if (sendsBody) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!bodiless(request.method)) {
    head += "Content-Length: 0\r\n";
  }
  if (offersGzip(request)) head += "Accept-Encoding: gzip\r\n";
  head += "\r\n";
  return head;
}

asio::awaitable<Error> writeAll(Connection& conn, std::span<const asio::const_buffer> pieces) {
  if (conn.stopped()) co_return Error::canceled();
  auto [ec, n] = co_await asio::async_write(conn.socket, pieces, tuple);
  conn.sentAny |= n > 0;
  if (!ec) co_return Error();
  if (conn.canceled) co_return Error::canceled();
  co_return socketError("write", conn, ec);
}

// Streams the request body upstream piece by piece while it is read.
asio::awaitable<Error> sendBody(Connection& conn, const ClientRequest& request) {
  bool chunked = request.contentLength < 0;
  std::uint64_t left = chunked ? 0 : static_cast<std::uint64_t>(request.contentLength);
  std::uint64_t sent = 0;
  std::vector<char> piece(uploadPiece);
  for (;;) {
    std::size_t room = chunked ? piece.size() : static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    if (!chunked && room == 0) co_return Error();
    ReadResult got = co_await request.body->read(std::span<char>(piece.data(), room));
    if (got.n > 0) {
      char sizeLine[24];
      std::size_t sizeLength = 0;
      if (chunked) sizeLength = static_cast<std::size_t>(std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", got.n));
      std::array<asio::const_buffer, 3> pieces{asio::buffer(sizeLine, sizeLength), asio::buffer(piece.data(), got.n),
                                               asio::buffer("\r\n", chunked ? 2 : 0)};
      if (Error error = co_await writeAll(conn, pieces)) co_return error;
      sent += got.n;
      left -= chunked ? 0 : got.n;
    }
    if (got.error.isEof()) break;
    if (got.error) co_return got.error;
  }
  if (!chunked && left > 0) {
    co_return Error("request body ended after " + std::to_string(sent) + " of its " +
                    std::to_string(request.contentLength) + " bytes");
  }
  if (!chunked) co_return Error();
  std::array<asio::const_buffer, 1> last{asio::buffer("0\r\n\r\n", 5)};
  co_return co_await writeAll(conn, last);
}

// Writes the request line and header, made only once connected so that the
// connecting streams do not hold them, then streams the body, if any.
asio::awaitable<Error> sendRequest(Connection& conn, const ClientRequest& request, bool sendsBody,
                                   std::string_view target, std::string_view host) {
  std::string head = renderHead(request, sendsBody, target, host);
  Error error = co_await writeAll(conn, std::array{asio::const_buffer(asio::buffer(head))});
  if (!error && sendsBody) error = co_await sendBody(conn, request);
  co_return error;
}

Error headerReadError(Connection& conn, const error_code& ec) {
  if (conn.canceled) return Error::canceled();
  if (ec == beast::http::error::end_of_stream) return Error("EOF");
  if (ec == beast::http::error::partial_message) return Error::unexpectedEof();
  if (ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category()) return Error("malformed HTTP response: " + ec.message());
  return socketError("read", conn, ec);
}

bool hasNoBody(const std::string& method, int status) {
  return method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Reads the final answer's header (skipping interim 1xx answers) and sets up
// its body. The header buffer goes away here; only bytes of the body that
// came with it are kept.
asio::awaitable<Error> readAnswer(const std::shared_ptr<Connection>& conn, const ClientRequest& request,
                                  std::unique_ptr<PoolReturn>& pool, ClientResponse& response) {
  namespace http = beast::http;
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::empty_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(headerLimit);
    parser->body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, *parser, tuple);
    if (ec) co_return headerReadError(*conn, ec);
    int status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  const auto& message = parser->get();
  response.status = message.result_int();
  response.reason = std::string(message.reason());
  for (const auto& field : message) {
    if (equalsIgnoringCase(field.name_string(), "Transfer-Encoding")) continue;
    response.header.add(field.name_string(), field.value());
  }

  Framing framing = Framing::UntilClose;
  std::uint64_t length = 0;
  if (parser->content_length()) {
    length = *parser->content_length();
    response.contentLength = static_cast<std::int64_t>(length);
  }
  if (hasNoBody(request.method, response.status)) {
    framing = Framing::None;
    if (request.method != "HEAD") response.contentLength = 0;
  } else if (parser->chunked()) {
    framing = Framing::Chunked;
    response.contentLength = -1;
  } else if (parser->content_length()) {
    framing = length == 0 ? Framing::None : Framing::Length;
  }

  std::string leftover;
  if (framing != Framing::None) {
    auto data = buffer.data();
    leftover.assign(static_cast<const char*>(data.data()), data.size());
  }
  // A connection can carry the next request when the answer's end is known
  // without a close and nothing but this answer arrived.
  bool reusable = parser->keep_alive() && response.status != 101 && framing != Framing::UntilClose &&
                  (framing != Framing::None || buffer.size() == 0);
  if (!reusable) pool.reset();
  response.body =
      std::make_unique<WireBody>(conn, framing, length, std::move(leftover), request.onChunk, std::move(pool));

  if (offersGzip(request) && equalsIgnoringCase(response.header.get("Content-Encoding"), "gzip") &&
      framing != Framing::None) {
    response.header.del("Content-Encoding");
    response.header.del("Content-Length");
    response.contentLength = -1;
    response.body = std::make_unique<GzipBody>(std::move(response.body));
  }
  co_return Error();
}

// One request on a new connection to dialHost:dialPort, or on an idle one of
// the request's pool; the answer goes to `response`. With many thousands of
// streams connecting at once, these frames all live at the same time: the
// answer is filled in place rather than returned, which would hold it twice,
// and one error variable serves all.
asio::awaitable<Error> exchange(const ClientRequest& request, const std::string& dialHost, const std::string& dialPort,
                                std::string_view target, std::string_view host, ClientResponse& response) {
  response = ClientResponse();
  bool sendsBody = request.body != nullptr && request.contentLength != 0;
  Error error = request.cancel.fired() ? Error::canceled() : checkHead(request, host);
  if (error) co_return error;

  auto conn = std::make_shared<Connection>(co_await asio::this_coro::executor, request.cancel);
  watchCancel(conn);
  std::unique_ptr<PoolReturn> pool;
  if (request.pool != nullptr)
    pool.reset(new PoolReturn{request.pool->connections(), joinHostPort(dialHost, portOrDefault(dialPort))});
  bool reused = pool && takeIdle(*request.pool->connections(), pool->origin, *conn);
  for (;;) {
    if (!reused) {
      // The dial is taken step by step here rather than by a coroutine of its
      // own: every connecting stream holds this frame, and a frame fewer is
      // several hundred bytes fewer for each of them.
      std::unique_ptr<Dialing> dialing;
      error = startDial(*conn, dialHost, dialPort, dialing);
      if (!error && dialing->endpoints.empty()) error = co_await lookup(conn, dialHost, portOrDefault(dialPort), dialing->endpoints);
      for (bool open = false; !error && !open;) {
        const tcp::endpoint* endpoint = nextAddress(*dialing, dialHost, dialPort, error);
        if (endpoint == nullptr) break;
        auto [connectError] = co_await conn->socket.async_connect(*endpoint, tuple);
        open = connected(*dialing, *endpoint, connectError, error);
      }
    }
    if (!error) error = co_await sendRequest(*conn, request, sendsBody, target, host);
    // An idle connection that the origin closed just as it was taken fails
    // the first write: a request nothing of which went out is sent once more,
    // on a new connection.
    if (!error || !reused || conn->sentAny || conn->stopped()) break;
    closeSocket(conn->socket);
    reused = false;
    error = Error();
  }
  if (!error) {
    // The header parser and its buffer are made once the answer has begun
    // to arrive, not for the whole wait of every connecting stream.
    auto [ec] = co_await conn->socket.async_wait(tcp::socket::wait_read, tuple);
    if (ec) error = headerReadError(*conn, ec);
  }
  if (!error) error = co_await readAnswer(conn, request, pool, response);
  if (error) response = ClientResponse();
  co_return error;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One hop of a GET and where it goes: straight to the URL's host, or through
// the proxy with the absolute URL as target.
struct Hop {
  ClientRequest request;
  std::string dialHost;
  std::string dialPort;
  std::string target;
  std::string host;
};

// Plans the hop to `rawUrl`, a URL already known to parse: the caller's frame
// keeps only the URL's text while the hop is under way.
Error planHop(const std::string& rawUrl, const Cancel& cancel, Hop& hop) {
  Url url;
  parseUrl(rawUrl, url);
  if (url.scheme != "http") return Error("unsupported protocol scheme " + quote(url.scheme));
  std::optional<Url> proxy;
  if (Error error = proxyFor(url, proxy)) return error;
  hop.request.cancel = cancel;
  const Url& to = proxy ? *proxy : url;
  hop.dialHost = to.host;
  hop.dialPort = to.port;
  hop.target = proxy ? url.absolute : url.target;
  hop.host = url.hostPort;
  return Error();
}

// After a redirect answer to `current`: moves `current` on to its target, or
// gives the error that ends the GET.
Error followRedirect(std::string& current, const HeaderSet& header, int& redirects) {
  std::string location = header.get("Location");
  std::string next;
  Url url;
  std::string cause = resolveReference(current, location, next);
  if (cause.empty()) cause = parseUrl(next, url);
  if (!cause.empty()) {
    return Error("Get " + quote(current) + ": failed to parse Location header " + quote(location) + ": " + cause);
  }
  if (++redirects == 10) return Error("Get " + quote(next) + ": stopped after 10 redirects");
  current = std::move(next);
  return Error();
}

}  // namespace

ConnectionPool::ConnectionPool(std::size_t idlePerOrigin)
    : idle_(std::make_shared<detail::IdleConnections>(idlePerOrigin)) {}

ConnectionPool::~ConnectionPool() = default;

void ConnectionPool::clear() { idle_->byOrigin.clear(); }

asio::awaitable<std::pair<ClientResponse, Error>> roundTrip(ClientRequest request) {
  Url url;
  std::string cause = parseUrl(request.url, url);
  if (!cause.empty()) co_return failure(Error("parse " + quote(request.url) + ": " + cause));
  if (url.scheme != "http") co_return failure(Error("unsupported protocol scheme " + quote(url.scheme)));
  std::string host = request.host.empty() ? url.hostPort : request.host;
  std::pair<ClientResponse, Error> result;
  result.second = co_await exchange(request, url.host, url.port, url.target, host, result.first);
  co_return result;
}

Error parseRequestUrl(std::string_view rawUrl) {
  Url url;
  std::string cause = parseUrl(rawUrl, url);
  if (!cause.empty()) return Error("parse " + quote(rawUrl) + ": " + cause);
  return Error();
}

bool usesProxy(std::string_view rawUrl) {
  Url url;
  std::optional<Url> proxy;
  return parseUrl(rawUrl, url).empty() && url.scheme == "http" && !proxyFor(url, proxy) && proxy.has_value();
}

asio::awaitable<std::pair<ClientResponse, Error>> get(std::string_view rawUrl, Cancel cancel) {
  std::pair<ClientResponse, Error> result;
  Error& error = result.second;
  std::string current(rawUrl);
  error = parseRequestUrl(current);
  for (int redirects = 0; !error;) {
    auto hop = std::make_unique<Hop>();
    error = planHop(current, cancel, *hop);
    if (!error) {
      error = co_await exchange(hop->request, hop->dialHost, hop->dialPort, hop->target, hop->host, result.first);
    }
    if (error) {
      error = error.wrap("Get " + quote(current) + ": ");
    } else if (isRedirect(result.first.status) && result.first.header.has("Location")) {
      result.first.body.reset();
      error = followRedirect(current, result.first.header, redirects);
    } else {
      break;
    }
  }
  if (error) result.first = ClientResponse();
  co_return result;
}

}  // namespace platform::http
