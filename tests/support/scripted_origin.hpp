#pragma once

// A scripted HTTP origin on 127.0.0.1 and a port of the system's choosing:
// each path gets canned bytes, written piece by piece, and everything each
// connection sends is recorded.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <zlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fixture {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Reply {
  std::vector<std::string> pieces;  // written one after another, a few ms apart
  bool hold = false;                // keep the connection open until the client closes it
};

class Origin {
 public:
  Origin() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Origin() {
    io_.stop();
    thread_.join();
  }

  void on(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

  // Everything received on each connection so far, in order of acceptance.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int closedByClient() {
    std::lock_guard lock(mutex_);
    return closedByClient_;
  }
  // Connections whose response has been written whole.
  int answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = received_.size();
      received_.emplace_back();
    }
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
      if (ec) co_return;
      head.append(buffer, n);
      record(index, std::string_view(buffer, n));
    }
    auto pathStart = head.find(' ') + 1;
    std::string target = head.substr(pathStart, head.find(' ', pathStart) - pathStart);
    if (auto scheme = target.find("://"); scheme != std::string::npos) {
      target = target.substr(target.find('/', scheme + 3));
    }
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      auto found = replies_.find(target);
      reply = found != replies_.end() ? found->second : Reply{{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}};
    }
    for (const auto& piece : reply.pieces) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(piece), tuple);
      if (ec) co_return;
      asio::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(3));
      co_await pause.async_wait(tuple);
    }
    if (!reply.hold) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    {
      std::lock_guard lock(mutex_);
      ++answered_;
    }
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
      if (ec) break;
      record(index, std::string_view(buffer, n));
    }
    std::lock_guard lock(mutex_);
    ++closedByClient_;
  }

  void record(std::size_t index, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    received_[index].append(bytes);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> received_;
  int closedByClient_ = 0;
  int answered_ = 0;
};

// A whole response with the given status line tail, header lines and body.
inline std::string responseText(const std::string& status, const std::string& fields, const std::string& body = "") {
  return "HTTP/1.1 " + status + "\r\n" + fields + "\r\n" + body;
}

// Runs `task` on a fresh single-threaded io_context until it completes.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  T result{};
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { result = std::move(value); });
  io.run();
  return result;
}

// All that zlib can decode of `packed` in one go, which may end early.
inline std::string gunzippedPrefix(const std::string& packed) {
  std::string out(1 << 20, '\0');
  z_stream z{};
  inflateInit2(&z, 16 + MAX_WBITS);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Standard error split into lines, each without its "file.cpp:N: " prefix.
inline std::vector<std::string> logLines(const std::string& err) {
  static const std::regex prefix("^[a-z_]+\\.cpp:[0-9]+: ");
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, prefix, ""));
  return lines;
}

}  // namespace fixture
