/*
 * Answers requests with hold instructions in the headers, so that the intermediary, not this
 * server, keeps the client waiting. open() listens, sets up the routes and spawns the accepting as
 * a coroutine on the given io_context, so no request is answered until that context runs. The
 * handlers keep a plain pointer to the Origin to count holds, so it must outlive the requests they
 * serve.
 */
#include "rig/run/origin.hpp"

#include <boost/asio/co_spawn.hpp>

#include <iostream>

#include "platform/core/task.hpp"
#include "platform/http/server.hpp"

namespace rig {

namespace http = platform::http;

std::string channelOfPath(std::string_view path, std::string_view prefix) {
  // substr clamps here, so a path shorter than the prefix merely fails the comparison; past this
  // check the next substr cannot throw.
  if (path.substr(0, prefix.size()) != prefix) return {};
  std::string_view channel = path.substr(prefix.size());
  // With prefix "/stream/", "/stream/a" gives "a", while "/stream/" and "/stream/a/b" give nothing
  // and end as 404.
  if (channel.empty() || channel.find_first_of("/,; ") != std::string_view::npos) return {};
  return std::string(channel);
}

std::pair<std::unique_ptr<Origin>, platform::Error> Origin::open(boost::asio::io_context& io,
                                                                 const std::string& address) {
  auto [acceptor, error] = http::listen(io, address);
  if (error) return {nullptr, error.wrap("the rig's origin on " + address + ": ")};
  std::unique_ptr<Origin> origin(new Origin(std::move(acceptor)));
  Origin* self = origin.get();
  origin->router_ = std::make_shared<http::Router>();
  http::Router* router = origin->router_.get();
  // Both handlers copy this lambda, as the local is gone once open() returns.
  auto stream = [self](http::ResponseWriter& w, const std::string& channel) {
    ++self->holds_;
    w.header().add("Content-Type", "text/event-stream");
    w.header().add("Grip-Hold", "stream");
    w.header().add("Grip-Channel", channel);
  };
  router->handle("/stream", [stream](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
    stream(w, "test");
    co_return;
  });
  router->handleOthers([self, stream](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
    if (std::string channel = channelOfPath(r.path, "/stream/"); !channel.empty() && r.method == "GET") {
      stream(w, channel);
      co_return;
    }
    if (std::string channel = channelOfPath(r.path, "/poll/"); !channel.empty() && r.method == "GET") {
      ++self->holds_;
      w.header().add("Content-Type", "text/plain");
      w.header().add("Grip-Hold", "response");
      w.header().add("Grip-Channel", channel);
      w.header().add("Grip-Timeout", "55");
      co_await w.write("timeout\n");
      co_return;
    }
    w.header().set("Content-Type", "text/plain");
    w.writeHeader(404);
    co_await w.write("no such route: the rig's origin answers GET /stream/CHANNEL and GET /poll/CHANNEL\n");
  });
  boost::asio::co_spawn(io, http::serve(origin->acceptor_, *router), [](std::exception_ptr failure, platform::Error) {
    if (failure) std::cerr << "rig: the origin stopped: " << platform::exceptionText(failure) << "\n";
  });
  return {std::move(origin), platform::Error()};
}

void Origin::close() {
  // Taking an error_code keeps a failing close from throwing. port() asks this same acceptor, so
  // read it before closing.
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace rig
