// gripd: a small GRIP intermediary for trying the rig on one machine. Clients
// connect on two ports, their requests go on to the origin, and the origin's
// hold instructions keep them open for what publishers post on a third port.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "gripd/command_line.hpp"
#include "gripd/intermediary.hpp"
#include "gripd/metrics.hpp"
#include "platform/core/limits.hpp"
#include "platform/core/log.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/task.hpp"
#include "platform/http/server.hpp"

using namespace platform;
namespace asio = boost::asio;
using gripd::Intermediary;

namespace {

http::tcp::acceptor listenOn(asio::io_context& io, std::int64_t port) {
  auto [acceptor, err] = http::listen(io, ":" + std::to_string(port));
  if (err) log::fatal(err);
  return std::move(acceptor);
}

std::string hostPort(const std::string& address, std::int64_t port) {
  bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The publish endpoint on the address asked for, or else on loopback only,
// out of reach of anybody on the network. Without IPv6 on the machine,
// 127.0.0.1 alone does.
std::vector<http::tcp::acceptor> listenForPublishers(asio::io_context& io, const gripd::Options& options,
                                                     std::string& where) {
  std::vector<http::tcp::acceptor> acceptors;
  std::string first = options.publishAddr.empty() ? "127.0.0.1" : options.publishAddr;
  auto [acceptor, err] = http::listen(io, hostPort(first, options.publishPort));
  if (err) log::fatal(err);
  // Port 0 picks a port: the second address takes the same one.
  std::int64_t port = acceptor.local_endpoint().port();
  where = hostPort(first, port);
  acceptors.push_back(std::move(acceptor));
  if (!options.publishAddr.empty()) return acceptors;
  auto [v6, v6Err] = http::listen(io, hostPort("::1", port));
  if (v6Err) {
    log::line("publishers on 127.0.0.1 only:", v6Err);
    return acceptors;
  }
  where += " and " + hostPort("::1", port);
  acceptors.push_back(std::move(v6));
  return acceptors;
}

// Serving returns only when accepting fails for good, which ends the program.
void serveOn(asio::io_context& io, http::tcp::acceptor& acceptor, const http::Router& router,
             const gripd::Options& options) {
  asio::co_spawn(io, http::serve(acceptor, router, http::ConnectionLimits{options.headerTimeout, options.bodyTimeout}),
                 [](std::exception_ptr failure, Error e) {
                   if (failure) e = Error("serving ended by an exception: " + platform::exceptionText(failure));
                   log::fatal(e);
                 });
}

std::string describeSigning(const gripd::Options& options) {
  std::string text = "Grip-Sig as " + quote(options.settings.sigIss) + " signed with ";
  if (options.randomSigKey) return text + "a random key made at start (-sig-key shares one with the origin)";
  return text + "the -sig-key key";
}

}  // namespace

int main(int argc, char** argv) {
  raiseOpenFileLimit();
  log::setPrefix(log::Prefix::TimeOfDay);
  gripd::Options options = gripd::readOptions(argc, argv);

  asio::io_context io(1);
  Intermediary intermediary(options.settings);

  http::Router clients;
  clients.handleOthers([&](http::ResponseWriter& w, http::Request& r) {
    return gripd::serveClient(intermediary, w, r, gripd::originTarget(r));
  });
  http::Router streams;
  streams.handleOthers(
      [&](http::ResponseWriter& w, http::Request& r) { return gripd::serveClient(intermediary, w, r, "/stream"); });
  http::Router publishers;
  for (const char* path : {"/publish", "/publish/"}) {
    publishers.handle(
        path, [&](http::ResponseWriter& w, http::Request& r) { return gripd::servePublish(intermediary, w, r); });
  }

  auto clientAcceptor = listenOn(io, options.port);
  auto streamAcceptor = listenOn(io, options.streamPort);
  std::string publishWhere;
  auto publishAcceptors = listenForPublishers(io, options, publishWhere);
  serveOn(io, clientAcceptor, clients, options);
  serveOn(io, streamAcceptor, streams, options);
  for (auto& acceptor : publishAcceptors) serveOn(io, acceptor, publishers, options);
  // Figures for a scraper, on the publish endpoint's address (loopback unless -publish-addr says otherwise).
  http::Router scrapers;
  scrapers.handle("/metrics", [&](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    std::string body = gripd::metricsText(intermediary.hub);
    w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.writeHeader(200);
    // The response's last write: a failed one leaves nothing to undo.
    (void)co_await w.write(body);
  });
  // On every address the publish endpoint listens on: both loopbacks by default.
  std::vector<http::tcp::acceptor> metricsAcceptors;
  if (options.metricsPort > 0) {
    std::string where;
    for (auto& publish : publishAcceptors) {
      std::string address = hostPort(publish.local_endpoint().address().to_string(), options.metricsPort);
      auto [acceptor, err] = http::listen(io, address);
      if (err) log::fatal(err);
      metricsAcceptors.push_back(std::move(acceptor));
      where += (where.empty() ? "" : " and ") + address;
    }
    for (auto& acceptor : metricsAcceptors) serveOn(io, acceptor, scrapers, options);
    log::line("gripd: /metrics on " + where);
  }
  log::format("gripd: clients on :%d (any path) and :%d (always /stream), publishers on %s (%s), origin %s, %s",
              options.port, options.streamPort, publishWhere,
              options.settings.publishKey.empty() ? "no key asked" : "key required", options.settings.origin,
              describeSigning(options));
  io.run();
}
