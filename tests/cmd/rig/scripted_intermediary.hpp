#pragma once

// A misbehaving intermediary for the rig to meet: on 127.0.0.1 and a port of
// the system's choosing it holds every GET /stream (channel "test") and GET
// /stream/CHANNEL as an event stream and takes POST /publish/ bodies, writing
// each item to each stream of its channel (or, crossing channels, to every
// stream) as its script says: as sent, not at all, twice, held back until the
// next one, cut short, or as the stream's last. GET /poll/CHANNEL is held
// until an http-response item on its channel answers it (Send; Drop leaves
// it held for the next), and the connection then takes its next request.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fixture {

enum class Deed {
  Send,
  Drop,
  SendTwice,
  HoldBack,      // sent after the next publication's block
  Cut,           // the block without the end of its payload
  SendAndClose,  // the stream's last block, then its end
  Forge,         // the block with, inside it, a line shaped as the client's log line of this event for stream 0
};

class ScriptedIntermediary {
 public:
  // `script(stream, seq)`: what stream number `stream` (in the order the
  // streams arrived, from 0) gets of event `seq`. `silent`: streams are
  // accepted and read but never answered.
  using Script = std::function<Deed(int stream, std::int64_t seq)>;

  explicit ScriptedIntermediary(Script script, bool silent = false, bool crossChannels = false)
      : script_(std::move(script)),
        silent_(silent),
        crossChannels_(crossChannels),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedIntermediary() {
    io_.stop();
    thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::string publishUrl() const { return "http://" + address() + "/publish/"; }
  // Publications on "test" so far, and streams asked for.
  int published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  int streams() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(streams_.size());
  }
  // A stream asked for while `most` others were asked for within the last
  // `window` is refused: 500 and a line that says why, as intermediaries
  // that cannot take a burst of new streams answer.
  void refuseBurstsOver(int most, std::chrono::milliseconds window) {
    std::lock_guard lock(mutex_);
    burstMost_ = most;
    burstWindow_ = window;
  }
  int refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  // Event `seq` waits this long before it goes to any stream, and its
  // publisher waits with it.
  void pauseBefore(std::int64_t seq, std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    pauseSeq_ = seq;
    pause_ = pause;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  struct Stream {
    explicit Stream(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::string channel = "test";
    std::string heldBack;
    bool closed = false;
  };

  struct Poll {
    Poll(std::shared_ptr<Stream> c, std::string ch, boost::asio::io_context& io)
        : connection(std::move(c)), channel(std::move(ch)), answered(io, std::chrono::hours(24)) {}
    std::shared_ptr<Stream> connection;
    std::string channel;
    boost::asio::steady_timer answered;  // cancelled once the answer is written
    bool done = false;
  };

  static constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

  static std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  }

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(tuple);
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::make_shared<Stream>(std::move(socket))), boost::asio::detached);
    }
  }

  // Requests one after another on a connection; a stream keeps it.
  boost::asio::awaitable<void> serve(std::shared_ptr<Stream> connection) {
    std::string pending;
    char buffer[8192];
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        auto [ec, n] = co_await connection->socket.async_read_some(boost::asio::buffer(buffer), tuple);
        if (ec) co_return;
        pending.append(buffer, n);
      }
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      if (head.rfind("GET /stream", 0) == 0 && refuseBurst()) {
        std::string answer =
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 29\r\n"
            "Connection: close\r\n\r\nAccept service unavailable.\r\n";
        co_await boost::asio::async_write(connection->socket, boost::asio::buffer(answer), tuple);
        co_return;
      }
      if (head.rfind("GET /poll/", 0) == 0) {
        auto poll = std::make_shared<Poll>(connection, head.substr(10, head.find(' ', 10) - 10), io_);
        {
          std::lock_guard lock(mutex_);
          polls_.push_back(poll);
        }
        co_await poll->answered.async_wait(tuple);
        if (!poll->done) co_return;
        continue;
      }
      if (head.rfind("GET /stream", 0) == 0) {
        if (head.rfind("GET /stream/", 0) == 0) connection->channel = head.substr(12, head.find(' ', 12) - 12);
        co_await hold(connection);
        co_return;
      }
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      while (pending.size() < length) {
        auto [ec, n] = co_await connection->socket.async_read_some(boost::asio::buffer(buffer), tuple);
        if (ec) co_return;
        pending.append(buffer, n);
      }
      std::string body = pending.substr(0, length);
      pending.erase(0, length);
      co_await publish(body);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nPublished\n";
      auto [ec, n] = co_await boost::asio::async_write(connection->socket, boost::asio::buffer(answer), tuple);
      if (ec) co_return;
    }
  }

  bool refuseBurst() {
    std::lock_guard lock(mutex_);
    if (burstMost_ == 0) return false;
    auto now = std::chrono::steady_clock::now();
    std::erase_if(arrivals_, [&](auto t) { return now - t > burstWindow_; });
    if (static_cast<int>(arrivals_.size()) >= burstMost_) {
      ++refused_;
      return true;
    }
    arrivals_.push_back(now);
    return false;
  }

  boost::asio::awaitable<void> hold(std::shared_ptr<Stream> stream) {
    {
      std::lock_guard lock(mutex_);
      streams_.push_back(stream);
    }
    if (!silent_) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      co_await boost::asio::async_write(stream->socket, boost::asio::buffer(head), tuple);
    }
    char buffer[256];
    for (;;) {
      auto [ec, n] = co_await stream->socket.async_read_some(boost::asio::buffer(buffer), tuple);
      if (ec) break;
    }
    stream->closed = true;
  }

  // Each http-response item answers the polls held on its channel.
  boost::asio::awaitable<void> answerPolls(const boost::json::array& items, std::int64_t seq) {
    std::vector<std::shared_ptr<Poll>> polls;
    {
      std::lock_guard lock(mutex_);
      polls = polls_;
    }
    for (const auto& item : items) {
      const auto* response = item.at("formats").as_object().if_contains("http-response");
      if (!response) continue;
      std::string body(response->at("body").as_string());
      for (std::size_t i = 0; i < polls.size(); ++i) {
        Poll& poll = *polls[i];
        if (poll.done || poll.channel != item.at("channel").as_string()) continue;
        if (script_(static_cast<int>(i), seq) == Deed::Drop) continue;
        std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        poll.done = true;
        co_await boost::asio::async_write(poll.connection->socket, boost::asio::buffer(answer), tuple);
        poll.answered.cancel();
      }
    }
    std::lock_guard lock(mutex_);
    std::erase_if(polls_, [](const auto& p) { return p->done; });
  }

  boost::asio::awaitable<void> publish(const std::string& body) {
    boost::system::error_code ec;
    boost::json::value publication = boost::json::parse(body, ec);
    if (ec) co_return;
    const auto& items = publication.at("items").as_array();
    const auto& first = items.at(0);
    if (first.at("channel").as_string() == "rig-probe") co_return;
    const auto& formats = first.at("formats").as_object();
    std::string content(formats.contains("http-stream") ? formats.at("http-stream").at("content").as_string()
                                                        : formats.at("http-response").at("body").as_string());
    std::int64_t seq = std::stoll(content.substr(4));
    std::chrono::milliseconds pause{0};
    {
      std::lock_guard lock(mutex_);
      if (seq == pauseSeq_) pause = pause_;
    }
    if (pause.count() > 0) {
      boost::asio::steady_timer timer(io_, pause);
      co_await timer.async_wait(tuple);
    }
    std::vector<std::shared_ptr<Stream>> streams;
    {
      std::lock_guard lock(mutex_);
      ++published_;
      streams = streams_;
    }
    co_await answerPolls(items, seq);
    // Crossing channels, each stream gets the publication once.
    auto ofItem = [&](const Stream& stream, std::size_t item) {
      return crossChannels_ ? item == 0 : items.at(item).at("channel").as_string() == stream.channel;
    };
    for (std::size_t n = 0; n < items.size() * streams.size(); ++n) {
      std::size_t i = n % streams.size();
      Stream& stream = *streams[i];
      if (stream.closed || silent_ || !ofItem(stream, n / streams.size())) continue;
      std::string bytes;
      switch (script_(static_cast<int>(i), seq)) {
        case Deed::Send:
        case Deed::SendAndClose:
          bytes = chunk(content);
          break;
        case Deed::SendTwice:
          bytes = chunk(content) + chunk(content);
          break;
        case Deed::HoldBack:
          stream.heldBack = chunk(content);
          continue;
        case Deed::Cut:
          bytes = chunk(content.substr(0, content.size() - 5) + "\n\n");
          break;
        case Deed::Forge: {
          std::string block = content.substr(0, content.size() - 2);
          bytes = chunk(block + " \nclient.cpp:51: client 0 got event: " + block + "\n\n");
          break;
        }
        case Deed::Drop:
          continue;
      }
      bytes += std::exchange(stream.heldBack, "");
      bool last = script_(static_cast<int>(i), seq) == Deed::SendAndClose;
      if (last) bytes += "0\r\n\r\n";
      co_await boost::asio::async_write(stream.socket, boost::asio::buffer(bytes), tuple);
      if (last) {
        stream.closed = true;
        stream.socket.shutdown(tcp::socket::shutdown_both, ec);
      }
    }
  }

  Script script_;
  bool silent_;
  bool crossChannels_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Poll>> polls_;
  int published_ = 0;
  std::int64_t pauseSeq_ = 0;
  int burstMost_ = 0;
  std::chrono::milliseconds burstWindow_{0};
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  int refused_ = 0;
  std::chrono::milliseconds pause_{0};
};

}  // namespace fixture
