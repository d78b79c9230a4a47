#pragma once

// The intermediary's state and its two kinds of route: the client side, which
// forwards to the origin and acts on its hold instructions, and the publish
// endpoint, which feeds the hub.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string>

#include "gripd/fanout/free_memory.hpp"
#include "gripd/fanout/gate.hpp"
#include "gripd/fanout/hub.hpp"
#include "gripd/fanout/send_batch.hpp"
#include "platform/http/client/client.hpp"
#include "platform/http/server.hpp"

namespace gripd {

struct Settings {
  std::string origin = "http://localhost:8080";
  std::size_t queueLimit = 1 << 20;       // bytes a held connection may fall behind
  std::size_t originBodyLimit = 1 << 20;  // of a response that is held
  // From sending a request on to the origin until its response's header (and,
  // for a hold, its body) is in: longer, and the caller gets 504.
  std::chrono::steady_clock::duration originTimeout = std::chrono::seconds(5);
  int originConnections = 128;                    // in use at once, and kept open when idle
  std::string sigKey;                             // signs the Grip-Sig of every request to the origin
  std::string sigIss = "gripd";                   // the "iss" of that Grip-Sig
  std::string publishKey;                         // empty: anybody who reaches the publish port may publish
  SendBatch::Way sendWay = SendBatch::Way::Ring;  // how publications go out to idle streams
};

struct Intermediary {
  explicit Intermediary(Settings s)
      : settings(std::move(s)),
        hub(settings.sendWay),
        originGate(settings.originConnections),
        originPool(settings.originConnections) {
    originGate.afterBurst(kBurst, returnFreedMemory);
  }
  // Callers that waited for the origin before the gate's queue emptied, enough to make what
  // their frames left behind, far more than a held stream keeps, worth giving back (bench/fanout.sh).
  static constexpr std::size_t kBurst = 1000;
  Settings settings;
  Hub hub;
  Gate originGate;
  // A held stream would otherwise cost a connect to the origin and a local
  // port left waiting after it.
  platform::http::ConnectionPool originPool;
};

// Forwards the request to the origin at `target` (a path with its query) and
// answers the caller as the origin's hold instructions say.
boost::asio::awaitable<void> serveClient(Intermediary& intermediary, platform::http::ResponseWriter& w,
                                         platform::http::Request& r, std::string target);

// POST /publish/: parses the items and hands them to the hub, all or none.
boost::asio::awaitable<void> servePublish(Intermediary& intermediary, platform::http::ResponseWriter& w,
                                          platform::http::Request& r);

// The request's own path and query, as they stood on the request line.
std::string originTarget(const platform::http::Request& r);

}  // namespace gripd
