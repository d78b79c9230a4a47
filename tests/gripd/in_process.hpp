#pragma once

// The intermediary in one process, all on port 0: a scripted origin, the
// client side and the publish API, served by one thread.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gripd/intermediary.hpp"
#include "tests/support/wait.hpp"

class InProcessIntermediary : public testing::Test {
 protected:
  using Route = std::pair<std::string, platform::http::Handler>;

  // Serves the origin's routes and starts the intermediary in front of it,
  // with `settings` but for the origin.
  void start(const std::vector<Route>& originRoutes, gripd::Settings settings = defaultSettings()) {
    for (const auto& [path, handler] : originRoutes) origin.handle(path, handler);
    int originPort = listen(origin);
    settings.origin = "http://127.0.0.1:" + std::to_string(originPort);
    startBefore(std::move(settings));
  }

  // Starts the intermediary in front of the origin that `settings` names.
  void startBefore(gripd::Settings settings) {
    namespace http = platform::http;
    intermediary = std::make_unique<gripd::Intermediary>(settings);
    clients.handleOthers([this](http::ResponseWriter& w, http::Request& r) {
      return gripd::serveClient(*intermediary, w, r, gripd::originTarget(r));
    });
    publishers.handle("/publish/", [this](http::ResponseWriter& w, http::Request& r) {
      return gripd::servePublish(*intermediary, w, r);
    });
    clientPort = listen(clients);
    publishPort = listen(publishers);
    runner = std::thread([this] { io.run(); });
  }

  static gripd::Settings defaultSettings() {
    gripd::Settings settings;
    settings.queueLimit = 256 * 1024;
    settings.sigKey = "test sig key";
    return settings;
  }

  void TearDown() override {
    io.stop();
    if (runner.joinable()) runner.join();
    // Its sockets must go before the io_context they belong to.
    if (intermediary) intermediary->originPool.clear();
  }

  int listen(const platform::http::Router& router) {
    auto [acceptor, err] = platform::http::listen(io, "127.0.0.1:0");
    EXPECT_FALSE(err) << err.text();
    acceptors.push_back(std::make_unique<platform::http::tcp::acceptor>(std::move(acceptor)));
    boost::asio::co_spawn(io, platform::http::serve(*acceptors.back(), router, limits), boost::asio::detached);
    return acceptors.back()->local_endpoint().port();
  }

  // Asks the hub on the server's thread, where everything else touches it.
  std::size_t heldCount() {
    std::promise<std::size_t> count;
    boost::asio::post(io, [&] { count.set_value(intermediary->hub.subscriberCount()); });
    return count.get_future().get();
  }

  // Waits until the hub holds at least `count` subscribers; false when a
  // minute passes first.
  bool heldCountReaches(std::size_t count) {
    return testsupport::waitUntil([&] { return heldCount() >= count; });
  }

  // Declared before the io_context: coroutines that it destroys still
  // unsubscribe from the hub.
  platform::http::Router origin, clients, publishers;
  std::unique_ptr<gripd::Intermediary> intermediary;
  // Of every port served, the origin's included; set before start().
  platform::http::ConnectionLimits limits;
  boost::asio::io_context io;
  std::vector<std::unique_ptr<platform::http::tcp::acceptor>> acceptors;
  int clientPort = 0, publishPort = 0;
  std::thread runner;
};
