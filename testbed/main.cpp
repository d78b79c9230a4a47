// gripd: a small GRIP intermediary for trying the rig on one machine. Clients
// connect on two ports, their requests go on to the origin, and the origin's
// hold instructions keep them open for what publishers post on a third port.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

#include "intermediary.hpp"
#include "platform/http_server.hpp"
#include "platform/limits.hpp"
#include "platform/log.hpp"
#include "settings.hpp"

using namespace platform;
namespace asio = boost::asio;
using testbed::Intermediary;

namespace {

http::tcp::acceptor listenOn(asio::io_context& io, std::int64_t port) {
  auto [acceptor, err] = http::listen(io, ":" + std::to_string(port));
  if (err) log::fatal(err);
  return std::move(acceptor);
}

// Serving returns only when accepting fails for good, which ends the program.
void serveOn(asio::io_context& io, http::tcp::acceptor& acceptor, const http::Router& router) {
  asio::co_spawn(io, http::serve(acceptor, router), [](std::exception_ptr, Error e) { log::fatal(e); });
}

}  // namespace

int main(int argc, char** argv) {
  raiseOpenFileLimit();
  log::setPrefix(log::Prefix::TimeOfDay);
  testbed::Options options = testbed::readOptions(argc, argv);

  asio::io_context io(1);
  Intermediary intermediary(options.settings);

  http::Router clients;
  clients.handleOthers([&](http::ResponseWriter& w, http::Request& r) {
    return testbed::serveClient(intermediary, w, r, testbed::originTarget(r));
  });
  http::Router streams;
  streams.handleOthers([&](http::ResponseWriter& w, http::Request& r) {
    return testbed::serveClient(intermediary, w, r, "/stream");
  });
  http::Router publishers;
  for (const char* path : {"/publish", "/publish/"}) {
    publishers.handle(path, [&](http::ResponseWriter& w, http::Request& r) {
      return testbed::servePublish(intermediary, w, r);
    });
  }

  auto clientAcceptor = listenOn(io, options.port);
  auto streamAcceptor = listenOn(io, options.streamPort);
  auto publishAcceptor = listenOn(io, options.publishPort);
  serveOn(io, clientAcceptor, clients);
  serveOn(io, streamAcceptor, streams);
  serveOn(io, publishAcceptor, publishers);
  log::format("gripd: clients on :%d (any path) and :%d (always /stream), publishers on :%d, origin %s", options.port,
              options.streamPort, options.publishPort, options.settings.origin);
  io.run();
}
