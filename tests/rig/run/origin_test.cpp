// The rig's own origin: each route's hold instructions name the channel the
// path asks for.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

#include "platform/http/client/client.hpp"
#include "rig/run/origin.hpp"

namespace {

namespace asio = boost::asio;

// A status of 0 also stands for no answer yet, and the wait loop in the test relies on that.
struct Answer {
  int status = 0;
  std::string hold, channel, timeout;
};

TEST(Origin, EachRouteHoldsTheChannelItNames) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, so the base address has to be built from port() after
  // the origin is open.
  auto [origin, error] = rig::Origin::open(io, "127.0.0.1:0");
  ASSERT_FALSE(error) << error.text();
  std::string base = "http://127.0.0.1:" + std::to_string(origin->port());
  struct Case {
    std::string path;
    Answer want;
  };
  const Case cases[] = {
      {"/stream/c7", {200, "stream", "c7", ""}},
      {"/stream", {200, "stream", "test", ""}},
      {"/poll/room-12", {200, "response", "room-12", "55"}},
      {"/stream/a,b", {404, "", "", ""}},
      {"/stream/", {404, "", "", ""}},
      {"/stream/c1/more", {404, "", "", ""}},
      {"/other", {404, "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [response, failure] = co_await platform::http::get(base + c.path, platform::Cancel());
          if (failure) co_return;
          got.status = response.status;
          got.hold = std::string(response.header.get("Grip-Hold"));
          got.channel = std::string(response.header.get("Grip-Channel"));
          got.timeout = std::string(response.header.get("Grip-Timeout"));
        },
        asio::detached);
    // Once run_one has run out of work the context counts as stopped, and without a restart the
    // next case's run_one would return 0 at once.
    io.restart();
    // Handlers run one at a time, and the loop ends as soon as a status is in. The coroutine does
    // not suspend between setting the status and the three header values, so all four are filled
    // by then.
    while (got.status == 0 && io.run_one() > 0) {}
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.hold, c.want.hold);
    EXPECT_EQ(got.channel, c.want.channel);
    EXPECT_EQ(got.timeout, c.want.timeout);
  }
  // Three of the seven paths are answered with a hold, /stream/c7, /stream and /poll/room-12; the
  // four 404s must not count.
  EXPECT_EQ(origin->holds(), 3u);
  origin->close();
}

}  // namespace
