// The client program against a source that misbehaves in a different way on
// each connection, in turn: every misbehaving worker ends with its own error
// line, the healthy streams lose nothing, and an interrupt still ends the run.

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scripted_origin.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using fixture::logLines;
using fixture::responseText;
using testsupport::chunk;
using testsupport::gzip;
using testsupport::Process;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// What the source does with a request for /stream, by the order of arrival.
enum class Kind {
  Reset,
  ResetBeforeTheResponse,
  TooLong,
  CorruptGzip,
  GzipWithoutEnd,
  RedirectLoop,
  Silent,
  Healthy,
  HealthyEnds
};
constexpr Kind kKinds[] = {Kind::Reset,          Kind::ResetBeforeTheResponse, Kind::TooLong, Kind::CorruptGzip,
                           Kind::GzipWithoutEnd, Kind::RedirectLoop,           Kind::Silent,  Kind::Healthy,
                           Kind::HealthyEnds};
constexpr int kEachKind = 6;
constexpr int kHealthyEvents = 20;

// A gzip member of `text` whose checksum does not match it.
std::string gzipWithBadChecksum(const std::string& text) {
  std::string out = gzip(text);
  out[out.size() - 8] ^= 0x5a;  // the trailer is the checksum, then the length
  return out;
}

// The events that a connection of each kind sends before it misbehaves
// (all of them, for the healthy kinds); `tag` tells the connections of one
// kind apart.
std::vector<std::string> eventsOf(Kind kind, int tag) {
  std::string id = std::to_string(tag);
  switch (kind) {
    case Kind::Reset:
      return {"r" + id, "r" + id + "-par"};
    case Kind::TooLong:
      return {"t" + id};
    case Kind::CorruptGzip:
      return {"g" + id + "-0", "g" + id + "-1"};
    case Kind::GzipWithoutEnd:
      return {"z" + id};
    case Kind::Healthy:
    case Kind::HealthyEnds: {
      std::vector<std::string> events;
      std::string prefix = (kind == Kind::Healthy ? "h" : "e") + id + "-";
      for (int i = 0; i < kHealthyEvents; ++i) events.push_back(prefix + std::to_string(i));
      return events;
    }
    case Kind::ResetBeforeTheResponse:
    case Kind::RedirectLoop:
    case Kind::Silent:
      return {};
  }
  return {};
}

// The scripted source on 127.0.0.1 and a port of the system's choosing.
class Source {
 public:
  Source() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Source() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int streamRequests() const { return streamRequests_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // Answers the requests of one connection in turn, for as long as the
  // connection can carry another.
  asio::awaitable<void> serve(tcp::socket socket) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      while (pending.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
        if (ec) co_return;
        pending.append(buffer, n);
      }
      std::size_t pathStart = pending.find(' ') + 1;
      std::string target = pending.substr(pathStart, pending.find(' ', pathStart) - pathStart);
      pending.erase(0, pending.find("\r\n\r\n") + 4);
      if (target != "/stream") {
        if (!co_await send(socket, responseText("302 Found", "Location: /loop\r\nContent-Length: 0\r\n"))) co_return;
        continue;
      }
      int order = streamRequests_++;
      Kind kind = kKinds[order % std::size(kKinds)];
      if (!co_await misbehave(socket, kind, order / static_cast<int>(std::size(kKinds)))) co_return;
    }
  }

  // Returns whether the connection can carry another request.
  asio::awaitable<bool> misbehave(tcp::socket& socket, Kind kind, int tag) {
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    std::vector<std::string> events = eventsOf(kind, tag);
    switch (kind) {
      case Kind::Reset: {
        // The second event breaks off inside its chunk, and the connection
        // is reset while the client waits for the rest.
        std::string cut = "data:" + events[1];
        co_await send(socket, responseText("200 OK", chunked) + chunk("data:" + events[0] + "\n\n"));
        co_await send(socket, (std::ostringstream() << std::hex << cut.size() + 16 << "\r\n").str() + cut);
        co_await pause(20);
        reset(socket);
        co_return false;
      }
      case Kind::ResetBeforeTheResponse:
        reset(socket);
        co_return false;
      case Kind::TooLong:
        co_await send(socket, responseText("200 OK", chunked) + chunk("data:" + events[0] + "\n\n"));
        co_await send(socket, chunk(std::string(65536, 'x')));
        co_await holdUntilClosed(socket);
        co_return false;
      case Kind::CorruptGzip: {
        std::string body = gzipWithBadChecksum("data:" + events[0] + "\n\ndata:" + events[1] + "\n\n");
        std::string fields = "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        co_return co_await send(socket, responseText("200 OK", fields, body));
      }
      case Kind::GzipWithoutEnd: {
        // A few kilobytes that inflate to sixteen megabytes without a
        // separator, as a second member after the event.
        static const std::string endless = gzip(std::string(16 << 20, 'x'));
        std::string body = gzip("data:" + events[0] + "\n\n") + endless;
        std::string fields = "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        co_return co_await send(socket, responseText("200 OK", fields, body));
      }
      case Kind::RedirectLoop:
        co_return co_await send(socket, responseText("302 Found", "Location: /loop\r\nContent-Length: 0\r\n"));
      case Kind::Silent:
        co_await holdUntilClosed(socket);
        co_return false;
      case Kind::Healthy:
      case Kind::HealthyEnds:
        if (!co_await send(socket, responseText("200 OK", chunked))) co_return false;
        for (const std::string& event : events) {
          if (!co_await send(socket, chunk("data:" + event + "\n\n"))) co_return false;
          co_await pause(1);
        }
        if (kind == Kind::Healthy) {
          co_await holdUntilClosed(socket);
          co_return false;
        }
        co_return co_await send(socket, "0\r\n\r\n");
    }
    co_return false;
  }

  static void reset(tcp::socket& socket) {
    linger abrupt{1, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  static asio::awaitable<bool> send(tcp::socket& socket, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), tuple);
    co_return !ec;
  }
  static asio::awaitable<void> pause(int ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(tuple);
  }
  static asio::awaitable<void> holdUntilClosed(tcp::socket& socket) {
    char buffer[512];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> streamRequests_{0};
};

// The lines a run is expected to end with, other than event lines, with
// how often each appears.
std::map<std::string, int> expectedEndings(unsigned short port) {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string tooLong = "event block too long: no separator within 65536 bytes";
  std::string gzip = "gzip: incorrect data check";
  int waits = 3 + 2 + 3 + 2 + 2 * (kHealthyEvents + 1);  // per kind that reads, in order
  return {
      {"waiting for event", kEachKind * waits},
      {"Got EOF", 2 * kEachKind},
      {"err reading event:  " + tooLong, 2 * kEachKind},
      {tooLong, 2 * kEachKind},
      {"err reading event:  " + gzip, kEachKind},
      {gzip, kEachKind},
      {"err reading event:  <reset>", kEachKind},
      {"<reset>", kEachKind},
      {"failed to make request: Get \"" + url + "/stream\": <reset>", kEachKind},
      {"failed to make request: Get \"" + url + "/loop\": stopped after 10 redirects", kEachKind},
      {"failed to make request: Get \"" + url + "/stream\": context canceled", kEachKind},
  };
}

// The most memory the process has held, from its status file.
std::string peakResident(pid_t pid) {
  std::istringstream status(testsupport::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::regex_replace(line.substr(6), std::regex("^\\s+"), "");
  return "unknown";
}

struct RunLog {
  std::map<int, std::vector<std::string>> events;  // by client id, in order
  std::map<std::string, int> others;               // every other line, counted
};

RunLog readLog(const std::string& err) {
  static const std::regex event("^client ([0-9]+) got event: data:(\\S+) $");
  static const std::regex reset(
      "read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: read: connection reset by peer$");
  RunLog log;
  std::smatch match;
  for (std::string line : logLines(err)) {
    if (std::regex_match(line, match, event)) {
      log.events[std::stoi(match[1])].push_back(match[2]);
      continue;
    }
    line = std::regex_replace(line, reset, "<reset>");
    ++log.others[line];
  }
  return log;
}

}  // namespace

TEST(ClientFaults, EachMisbehaviourEndsItsOwnWorkerAndHealthyStreamsLoseNothing) {
  constexpr int kClients = kEachKind * static_cast<int>(std::size(kKinds));
  Source source;
  Process client(
      {CLIENT_BIN, "-host", "127.0.0.1", "-port", std::to_string(source.port()), "-clients", std::to_string(kClients)},
      "client_fault_test");

  // Everything but the silent connections and the held healthy streams ends
  // by itself; those wait for the interrupt.
  std::map<std::string, int> endings = expectedEndings(source.port());
  auto allButTheInterruptSeen = [&] {
    RunLog log = readLog(client.err());
    std::size_t heldEvents = 0;
    for (const auto& [id, events] : log.events)
      if (!events.empty() && events[0].starts_with("h")) heldEvents += events.size();
    for (const auto& [line, count] : endings) {
      int waited = line.find("context canceled") != std::string::npos ? 0 : line == "Got EOF" ? kEachKind : count;
      if (log.others[line] < waited) return false;
    }
    return source.streamRequests() == kClients && heldEvents == kEachKind * kHealthyEvents;
  };
  ASSERT_TRUE(testsupport::waitUntil(allButTheInterruptSeen, std::chrono::seconds(30))) << client.err();
  std::string peak = peakResident(client.pid());
  client.signal(SIGINT);
  ASSERT_EQ(client.wait(), 0);
  EXPECT_EQ(client.out(), "waiting\ndone\n");

  RunLog log = readLog(client.err());
  EXPECT_EQ(log.others, endings) << "every worker ends with its own line, and nothing else is logged";

  // Each stream's events, looked up by the tag of its first one: every event
  // sent is logged once, in order, by exactly one worker.
  const std::map<char, Kind> kindOfTag = {{'r', Kind::Reset},          {'t', Kind::TooLong}, {'g', Kind::CorruptGzip},
                                          {'z', Kind::GzipWithoutEnd}, {'h', Kind::Healthy}, {'e', Kind::HealthyEnds}};
  std::map<Kind, int> workers;
  std::set<std::string> streamsSeen;
  std::size_t eventsLogged = 0;
  for (const auto& [id, events] : log.events) {
    SCOPED_TRACE("client " + std::to_string(id));
    ASSERT_FALSE(events.empty());
    auto kind = kindOfTag.find(events[0][0]);
    ASSERT_NE(kind, kindOfTag.end()) << events[0];
    int tag = std::stoi(events[0].substr(1));
    EXPECT_EQ(events, eventsOf(kind->second, tag));
    EXPECT_TRUE(streamsSeen.insert(events[0]).second) << "one stream read by two workers";
    ++workers[kind->second];
    eventsLogged += events.size();
  }
  for (Kind kind :
       {Kind::Reset, Kind::TooLong, Kind::CorruptGzip, Kind::GzipWithoutEnd, Kind::Healthy, Kind::HealthyEnds})
    EXPECT_EQ(workers[kind], kEachKind) << "workers that read events, kind " << static_cast<int>(kind);

  int errors = 0;
  for (const auto& [line, count] : log.others)
    if (line != "waiting for event" && line != "Got EOF" && !line.starts_with("err reading event:")) errors += count;
  std::printf(
      "figure: %d workers, %d of each kind (reset mid-event, reset before the answer, 65536 bytes without a "
      "separator, corrupt gzip, gzip inflating to 16 MiB without a separator, redirect loop, silent, healthy "
      "held, healthy ending); %zu events logged, each once and in order; %d workers ended with their error "
      "line, %d with Got EOF; client peak resident %s\n",
      kClients, kEachKind, eventsLogged, errors, log.others["Got EOF"], peak.c_str());
}
