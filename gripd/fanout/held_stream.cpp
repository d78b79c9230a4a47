/*
 * Pushes a held stream's bytes to its caller through a callback-driven loop. drain() runs after
 * each start, wake-up or finished write, and either sends, hands a remainder to writeRest(), parks
 * or ends the stream. While parked, publications skip the loop: the hub calls prepare() and
 * sent(), and drain() resumes once something is left over. The pending handler's shared pointer
 * keeps the object alive between steps.
 */
#include "gripd/fanout/held_stream.hpp"

#include <boost/asio/write.hpp>

#include "platform/core/log.hpp"

namespace gripd {

namespace asio = boost::asio;
namespace http = platform::http;

HeldStream::HeldStream(const asio::any_io_executor& executor, Hub& hub, std::size_t queueLimit,
                       const HoldInstruction& hold)
    : subscriber_(executor, HoldMode::Stream, queueLimit),
      subscription_(hub, subscriber_, hold.channels),
      response_(executor),
      queueLimit_(queueLimit) {
  if (hold.keepAlive) {
    keepAliveTimeout_ = hold.keepAlive->timeout;
    keepAlive_ = hold.keepAlive->data;
  }
}

void HeldStream::start() {
  if (response_.chunked() && !keepAlive_.empty()) keepAlive_ = http::ResponseWriter::frameChunk(keepAlive_);
  // A stalled caller cannot hold up the publish that finds its queue full:
  // the write it is stuck in fails at once.
  subscriber_.onOverflow([this] {
    // No holder is parked during a write, so the overflow's wake() does nothing; the cancelled
    // write's handler runs drain(), which aborts.
    boost::system::error_code ignored;
    response_.socket().cancel(ignored);
  });
  // Ends a parked wait at once; a write in flight ends on its own.
  response_.watchClose([self = shared_from_this()] { self->subscriber_.endWait(); });
  drain();
}

void HeldStream::logOverflow() const {
  platform::log::line("subscriber", subscriber_.number(), "on", subscriber_.channelNames(), "fell more than",
                      queueLimit_, "bytes behind: closing its connection");
}

void HeldStream::drain() {
  while (!ended_ && !writing_) {
    if (failed_ || subscriber_.ended() || subscriber_.overflowed()) {
      if (subscriber_.overflowed()) logOverflow();
      end();
      response_.abort();
      return;
    }
    // The remainder goes before the next pop, or a later item would land inside a half-sent one.
    if (!unsent_.empty()) {
      writeRest();
      return;
    }
    if (auto item = subscriber_.pop()) {
      if (item->stream->close) {
        end();
        response_.complete();
        return;
      }
      send(framing(*item->stream));
      continue;
    }
    auto waitFor = std::chrono::steady_clock::duration::max();
    if (keepAliveTimeout_) {
      auto silence = std::chrono::steady_clock::now() - lastSent_;
      if (silence >= *keepAliveTimeout_) {
        send(keepAlive_);
        continue;
      }
      // With a 20 s timeout and 5 s of silence this waits 15 s. Sends through the outlet move
      // lastSent_ without resetting the deadline, so a wake-up may find too little silence and
      // park again.
      waitFor = *keepAliveTimeout_ - silence;
    }
    park(waitFor);
    return;
  }
}

void HeldStream::send(std::string_view bytes) {
  // Set even when nothing is written; otherwise an empty keep-alive would make drain() loop
  // without end.
  lastSent_ = std::chrono::steady_clock::now();
  if (response_.bodyless() || bytes.empty()) return;
  auto [sent, error] = response_.sendNow(bytes);
  if (error)
    failed_ = true;
  else if (sent < bytes.size())
    unsent_.assign(bytes.substr(sent));
}

void HeldStream::writeRest() {
  writing_ = true;
  asio::async_write(response_.socket(), asio::buffer(unsent_),
                    [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                      self->writing_ = false;
                      // A stream may stay open for hours after one blocked send.
                      std::string().swap(self->unsent_);
                      if (error)
                        self->failed_ = true;
                      else
                        self->lastSent_ = std::chrono::steady_clock::now();
                      self->drain();
                    });
}

void HeldStream::park(std::chrono::steady_clock::duration timeout) {
  subscriber_.setOutlet(this);
  subscriber_.park(timeout, [self = shared_from_this()] {
    // Cleared before drain(), so that publications during a write are queued behind it.
    self->subscriber_.setOutlet(nullptr);
    self->subscriber_.resumed();
    self->drain();
  });
}

void HeldStream::end() {
  ended_ = true;
  // Nothing more is queued for a stream that is over.
  subscriber_.endWait();
  subscriber_.onOverflow(nullptr);
}

Outlet::Send HeldStream::prepare(const Item& item) {
  // No socket and Taken::None: the close is queued and wakes the holder, so drain() completes the
  // response.
  if (item.stream->close) return {};
  std::string_view bytes = framing(*item.stream);
  if (response_.bodyless() || bytes.empty()) return {-1, {}, Taken::Whole};
  return {response_.socket().native_handle(), bytes};
}

Outlet::Taken HeldStream::sent(const Item& item, std::size_t count, const boost::system::error_code& error) {
  std::string_view bytes = framing(*item.stream);
  if (error) failed_ = true;
  if (error || count == 0) return Taken::None;
  lastSent_ = std::chrono::steady_clock::now();
  if (count == bytes.size()) return Taken::Whole;
  // If 40 of 100 bytes went out, the last 60 are copied here, and Part wakes the holder to write
  // them.
  unsent_.assign(bytes.substr(count));
  return Taken::Part;
}

}  // namespace gripd
