// Lines flushed to a caller that cannot take them at once: the server's send
// buffer and the caller's receive window are tiny, so sends are taken in part
// or must wait, and every line must still arrive whole, as one chunk each.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "tests/support/peer.hpp"

namespace {

namespace asio = boost::asio;
namespace http = platform::http;

TEST(FlushUnderBackpressure, EveryLineArrivesWholeAsOneChunk) {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < 3000; ++i) chunks.push_back(std::to_string(i) + std::string(i % 4000, 'x') + "\n");

  http::Router router;
  router.handle("/lines", [&chunks](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    for (const std::string& chunk : chunks) {
      // Here and below a failed write of the test's handlers shows in what the caller reads.
      (void)co_await w.write(chunk);
      (void)co_await w.flush();
    }
  });
  asio::io_context io(1);
  auto [acceptor, error] = http::listen(io, "127.0.0.1:0");
  ASSERT_FALSE(error) << error.text();
  // Accepted connections inherit the listener's send buffer.
  acceptor.set_option(asio::socket_base::send_buffer_size(4096));
  asio::co_spawn(io, http::serve(acceptor, router), asio::detached);
  std::thread server([&io] { io.run(); });

  testsupport::Connection caller(acceptor.local_endpoint().port(), 4096);
  caller.send("GET /lines HTTP/1.1\r\nHost: test\r\n\r\n");
  testsupport::Message got = testsupport::readResponse(caller);
  io.stop();
  server.join();

  ASSERT_TRUE(got.arrived);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.chunks.size(), chunks.size());
  EXPECT_TRUE(got.chunks == chunks) << "a line was lost, cut or merged";
}

}  // namespace
