// Raw bytes sent to an in-process HTTP server with a few routes: every input
// gets a response or a closed connection, never a crash or a hang (a hang is
// caught by the fuzzer's own -timeout).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/http/server.hpp"

namespace asio = boost::asio;
using namespace platform;
using namespace platform::http;

namespace {

asio::awaitable<void> hold(ResponseWriter& w, Request&) {
  w.header().add("Content-Type", "text/event-stream");
  w.header().add("Grip-Hold", "stream");
  co_return;
}

asio::awaitable<void> echo(ResponseWriter& w, Request& r) {
  char buffer[100];
  for (;;) {
    ReadResult result = co_await r.body->read(buffer);
    // The body's end or failure ends the loop; the writes' errors tell the
    // fuzzer nothing more.
    (void)co_await w.write(std::string_view(buffer, result.n));
    (void)co_await w.flush();
    if (result.error) co_return;
  }
}

// One server for the whole run, on a free loopback port.
struct Server {
  Server() {
    router.handle("/stream", hold);
    router.handle("/echo", echo);
    auto [a, error] = listen(io, "127.0.0.1:0");
    if (error) std::abort();
    acceptor.emplace(std::move(a));
    port = acceptor->local_endpoint().port();
    asio::co_spawn(io, serve(*acceptor, router), asio::detached);
    thread = std::thread([this] { io.run(); });
    thread.detach();
  }
  asio::io_context io{1};
  Router router;
  std::optional<tcp::acceptor> acceptor;
  unsigned short port = 0;
  std::thread thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static Server& server = *new Server;  // lives as long as the process: its thread never stops
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  // Hundreds of short connections a second use up the loopback's local ports
  // for a while (the server's closed ends wait in TIME_WAIT): wait for one.
  for (int tries = 0; tries < 1000; ++tries) {
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port), ec);
    // The fuzzer's timer signal may interrupt the connect too: start afresh.
    if (ec != boost::system::errc::address_not_available && ec != asio::error::interrupted) break;
    socket.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ec) {
    std::fprintf(stderr, "connect: %s\n", ec.message().c_str());
    std::abort();
  }
  asio::write(socket, asio::buffer(bytes, size), ec);  // a refused request may close early
  socket.shutdown(tcp::socket::shutdown_send, ec);

  std::string answer;
  char buffer[4096];
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    answer.append(buffer, n);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) break;
    // The fuzzer's timer signal interrupts a blocking read now and then.
    if (ec == asio::error::interrupted) continue;
    if (ec) {
      std::fprintf(stderr, "read: %s\n", ec.message().c_str());
      std::abort();
    }
  }
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}
