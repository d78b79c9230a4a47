// A local event-stream source for the client benchmark, on 127.0.0.1.
//   client_source PORT stream         each connection gets an event at once,
//                                     then one a second, until it closes
//   client_source PORT burst COUNT    each connection gets COUNT events of
//                                     32 bytes back to back, then the end

#include <sys/resource.h>

#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A failed read or write gives its error code back in a tuple instead of throwing, so the
// coroutine carries on.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// With no length given, the end of the connection marks the end of the body.
const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
const std::string tick = "data: tick\n\n";

struct Stream {
  explicit Stream(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool writing = false;
};

using Streams = std::list<std::shared_ptr<Stream>>;

// Drops the tick while the stream's last one is still being written, so a slow client misses ticks
// and no queue builds up. The buffer only points at `bytes`, which must outlive the write; the
// handler's copy of `stream` keeps the socket alive until then.
void send(const std::shared_ptr<Stream>& stream, const std::string& bytes) {
  if (stream->writing) return;
  stream->writing = true;
  asio::async_write(stream->socket, asio::buffer(bytes),
                    [stream](boost::system::error_code, std::size_t) { stream->writing = false; });
}

asio::awaitable<void> burst(tcp::socket socket, const std::string& events) {
  co_await asio::async_write(socket, std::array{asio::buffer(head), asio::buffer(events)}, tuple);
  socket.shutdown(tcp::socket::shutdown_send);
  char sink[256];
  // Takes in request bytes before the return destroys the socket, as closing with unread input can
  // reset the connection and lose events on their way.
  co_await socket.async_read_some(asio::buffer(sink), tuple);
}

// Forgets streams whose client went away, then sends each a tick.
asio::awaitable<void> ticker(Streams& streams) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(tuple);
    for (auto it = streams.begin(); it != streams.end();) {
      // A socket closed by watchClose is the sign that the client left.
      if (!(*it)->socket.is_open()) {
        it = streams.erase(it);
        continue;
      }
      send(*it, tick);
      ++it;
    }
  }
}

// Relies on the request coming whole in the first read, at most 256 bytes: whatever ends the
// second, further bytes included, closes the stream.
asio::awaitable<void> watchClose(std::shared_ptr<Stream> stream) {
  char sink[256];
  co_await stream->socket.async_read_some(asio::buffer(sink), tuple);  // the request
  co_await stream->socket.async_read_some(asio::buffer(sink), tuple);  // waits for the close
  boost::system::error_code ignored;
  stream->socket.close(ignored);
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, Streams& streams, bool bursts, const std::string& events) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple);
    if (ec) continue;
    if (bursts) {
      asio::co_spawn(acceptor.get_executor(), burst(std::move(socket), events), asio::detached);
      continue;
    }
    auto stream = std::make_shared<Stream>(std::move(socket));
    streams.push_back(stream);
    asio::async_write(stream->socket, std::array{asio::buffer(head), asio::buffer(tick)},
                      [](boost::system::error_code, std::size_t) {});
    asio::co_spawn(acceptor.get_executor(), watchClose(stream), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT stream|burst [COUNT]\n", argv[0]);
    return 2;
  }
  // Each connection takes a descriptor, so the soft limit goes up to the hard one.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  bool bursts = std::string(argv[2]) == "burst";
  std::string events;
  int count = argc > 3 ? std::atoi(argv[3]) : 200;
  for (int i = 0; i < count; ++i) {
    char event[33];
    // Padding to 17 digits gives every event the same length: 7 becomes sixteen zeros and a 7.
    std::snprintf(event, sizeof event, "data: event %017d\n\n", i);  // 32 bytes
    events += event;
  }

  // One thread runs every coroutine, so the list and the `writing` flags need no lock.
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1])));
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  // The coroutines hold references to this list, `acceptor` and `events`, which must last as long
  // as io.run().
  Streams streams;
  asio::co_spawn(io, accept(acceptor, streams, bursts, events), asio::detached);
  if (!bursts) asio::co_spawn(io, ticker(streams), asio::detached);
  // Comes after listen(), so a script that waits for this line can connect; unflushed, it would
  // stay buffered in a pipe.
  std::printf("listening\n");
  std::fflush(stdout);
  io.run();
}
