// The rig's publisher against scripted publish endpoints: every answer it
// cannot use is an error naming the endpoint, in one line.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "rig/run/publisher.hpp"
#include "tests/support/scripted_origin.hpp"

namespace {

namespace asio = boost::asio;
using platform::Error;

struct Outcome {
  Error error;
  bool threw = false;
};

Outcome publishTo(const std::string& url, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  asio::io_context io;
  Outcome outcome;
  asio::co_spawn(io, rig::publish(url, "", rig::publishBody("test", "id: 1\n\n"), limit),
                 [&](std::exception_ptr failure, Error error) {
                   outcome.threw = failure != nullptr;
                   outcome.error = std::move(error);
                 });
  io.run();
  return outcome;
}

TEST(Publisher, AnErrorPageComesAsOneLine) {
  fixture::Origin endpoint;
  std::string page =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
      "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>front</center>\r\n</body>\r\n</html>\r\n";
  endpoint.on("/publish/",
              {{fixture::responseText(
                  "502 Bad Gateway",
                  "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n", page)}});
  Outcome outcome = publishTo(endpoint.url("/publish/"));
  EXPECT_FALSE(outcome.threw);
  EXPECT_EQ(outcome.error.text(), "publish to " + endpoint.url("/publish/") +
                                      " refused: 502 Bad Gateway: 502 Bad Gateway 502 Bad Gateway front");
}

// An endpoint that holds the connection, before its response or inside its
// body, is cut at the limit: the run does not hang on it.
TEST(Publisher, AnEndpointThatStopsAnsweringIsCutAtTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> sent;
  };
  const Case cases[] = {{"nothing", {}}, {"part of the body", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nok"}}};
  for (const Case& c : cases) {
    fixture::Origin endpoint;
    endpoint.on("/publish/", {c.sent, true});
    Outcome outcome = publishTo(endpoint.url("/publish/"), std::chrono::milliseconds(300));
    EXPECT_FALSE(outcome.threw) << c.name;
    EXPECT_EQ(outcome.error.text(), "publish to " + endpoint.url("/publish/") + ": no answer within 300 ms") << c.name;
  }
}

}  // namespace
