#pragma once

// The rig's own origin, served when a run spreads its streams over channels
// (the `server` program names the one channel "test" only). An intermediary
// forwards each client's request here and holds it as the answer says:
//   GET /stream/CHANNEL  200, Grip-Hold: stream, Grip-Channel: CHANNEL
//   GET /poll/CHANNEL    200, Grip-Hold: response, Grip-Channel: CHANNEL,
//                        Grip-Timeout: 55, and the body sent when no
//                        publication came within the timeout
//   GET /stream          as `server` answers it: channel "test", which the
//                        proxy's upstream reads
// Anything else is 404.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/core/error.hpp"
#include "platform/http/server/router.hpp"

namespace rig {

class Origin {
 public:
  // Listens on "ADDR:PORT" and serves until closed.
  static std::pair<std::unique_ptr<Origin>, platform::Error> open(boost::asio::io_context& io,
                                                                  const std::string& address);
  void close();
  int port() const { return acceptor_.local_endpoint().port(); }
  // Requests answered with hold instructions.
  std::uint64_t holds() const { return holds_; }

 private:
  explicit Origin(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  boost::asio::ip::tcp::acceptor acceptor_;
  // Every connection serves through it, and a connection may outlive the
  // accepting: it lives as long as the origin.
  std::shared_ptr<platform::http::Router> router_;
  std::uint64_t holds_ = 0;
};

// The channel a path names after `prefix` ("/stream/"), or empty when it
// names none: a channel is one segment, and holds no comma (the field's list
// separator) or semicolon (its parameters).
std::string channelOfPath(std::string_view path, std::string_view prefix);

}  // namespace rig
