#pragma once

// A stream held after its response's header and the origin's body went out:
// the connection detached from the server, owned by its subscriber's outlet.
// While idle it costs this object, its socket and two waiting operations (the
// subscriber's parked wake-up and the watch for the caller's close), and no
// coroutine frame, which would otherwise be most of a held stream's memory.
//
// A publication that finds the stream idle is sent straight from the
// publish, in one non-blocking send of the chunk framed once for every
// subscriber (the hub's SendBatch sends many subscribers' at once), sparing
// a wake and a resume per subscriber (bench/fanout.sh). Only a socket that
// would block leaves the rest, and what queues meanwhile, to an asynchronous
// write, in order.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "gripd/fanout/hub.hpp"
#include "gripd/grip/hold_instruction.hpp"
#include "platform/http/server.hpp"

namespace gripd {

class HeldStream final : public Outlet, public std::enable_shared_from_this<HeldStream> {
 public:
  // Subscribed at once, so that nothing published from now on is missed.
  HeldStream(const boost::asio::any_io_executor& executor, Hub& hub, std::size_t queueLimit,
             const HoldInstruction& hold);

  Subscriber& subscriber() { return subscriber_; }
  // Where the response's connection goes once its header and first bytes
  // are out (ResponseWriter::detach).
  platform::http::DetachedResponse& response() { return response_; }
  // Takes over the detached response: sends what was queued meanwhile and
  // then every publication, until a close, the caller's going away, a
  // failed send or an overflowing queue.
  void start();
  // Says so when the subscriber fell too far behind.
  void logOverflow() const;

  Send prepare(const Item& item) override;
  Taken sent(const Item& item, std::size_t count, const boost::system::error_code& error) override;

 private:
  // One step after each event (start, a wake-up, a finished write): sends
  // what is queued, or waits.
  void drain();
  // Sends without waiting; what the socket does not take is sent by writeRest.
  void send(std::string_view bytes);
  void writeRest();
  void park(std::chrono::steady_clock::duration timeout);
  void end();
  std::string_view framing(const StreamFormat& stream) const {
    return response_.chunked() ? stream.chunk : stream.content;
  }

  Subscriber subscriber_;
  Subscription subscription_;
  platform::http::DetachedResponse response_;
  std::size_t queueLimit_;
  std::optional<std::chrono::seconds> keepAliveTimeout_;
  std::string keepAlive_;  // framed for the response once it is detached
  std::chrono::steady_clock::time_point lastSent_ = std::chrono::steady_clock::now();
  std::string unsent_;  // what the socket did not take, sent by writeRest
  bool writing_ = false;
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace gripd
