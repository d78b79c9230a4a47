#include "platform/http/client/detail/response_body.hpp"

#include <zlib.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <span>
#include <tuple>

#include "platform/http/detail/chunk_decoder.hpp"
#include "platform/io/receive_stamp.hpp"
#include "platform/io/socket.hpp"

namespace platform::http::detail {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t gzipInputSize = 4096;
constexpr std::int64_t kNanos = 1'000'000'000;

std::int64_t nanosOf(const timespec& t) { return std::int64_t{t.tv_sec} * kNanos + t.tv_nsec; }

// The body as it comes off the connection, read straight into the caller's
// buffer. Bytes that arrived with the header are handed out first.
// A read takes what is there without blocking and otherwise waits until the
// socket is readable, so the caller's buffer is filled only as the read
// completes and is left alone while it waits (see Body).
class WireBody final : public Body {
 public:
  WireBody(std::shared_ptr<ClientConnection> conn, Framing framing, std::uint64_t length, Leftover leftover,
           std::function<void(std::uint64_t)> onChunk, std::unique_ptr<PoolReturn> pool)
      : conn_(std::move(conn)),
        remaining_(length),
        leftover_(std::move(leftover.bytes)),
        leftoverStamp_(nanosOf(leftover.stamp)),
        chunks_(std::move(onChunk)),
        pool_(std::move(pool)),
        framing_(framing) {
    error_code ignored;
    conn_->socket.non_blocking(true, ignored);
  }

  // One coroutine frame per waiting read: with many thousands of idle
  // streams, every byte of a frame that waits counts, so all but the wait is
  // done by plain functions.
  asio::awaitable<ReadResult> read(std::span<char> buffer) override {
    ReadResult result;
    error_code waited;
    bool woken = false;
    // A read that finds bytes there completes without the loop: a body whose
    // socket is refilled as fast as it is read would keep its thread from
    // every other stream on it. Every so often such a read lets the others
    // go first, through the coroutine's own executor: a frame that named the
    // socket's would keep a copy of it through every wait (bench/client.sh).
    if (++readsWithoutWait_ == kReadsBeforeYield) {
      readsWithoutWait_ = 0;
      co_await asio::post(asio::deferred);
    }
    while (!advance(buffer, waited, woken, result)) {
      std::tie(waited) = co_await conn_->socket.async_wait(tcp::socket::wait_read, deferredTuple);
      woken = true;
      readsWithoutWait_ = 0;
    }
    co_return result;
  }

 private:
  // Reads what is there without waiting, after a wait for readability that
  // ended with `waited` when `woken`. True with the bytes, the end or the
  // failure in `result`; false when the socket has to be waited for.
  bool advance(std::span<char> buffer, const error_code& waited, bool& woken, ReadResult& result) {
    for (;;) {
      if (finished_) {
        result = ReadResult{0, finished_};
        return true;
      }
      std::span<char> room = roomFor(buffer);
      if (room.empty()) {
        finish(Error::eof());
        continue;
      }
      ReadResult raw;
      if (!leftover_.empty()) {
        raw = takeLeftover(room);
      } else if (conn_->stopped()) {
        raw.error = Error::canceled();
      } else if (waited) {
        raw = socketResult(waited, 0);
      } else if (drained_ && !woken) {
        return false;
      } else {
        woken = false;
        raw = readReady(room);
        if (raw.n == 0 && !raw.error) return false;
      }
      result = unframe(room, raw);
      if (result.error) finish(result.error);
      if (result.n > 0 || result.error) return true;
    }
  }

  // At the clean end of the body the connection goes back to its pool,
  // unless bytes beyond the body came with it.
  void finish(Error error) {
    finished_ = std::move(error);
    if (!pool_) return;
    auto idle = pool_->idle.lock();
    if (idle && finished_.isEof() && leftover_.empty() && !chunks_.overran() && !conn_->stopped())
      putIdle(*idle, pool_->origin, *conn_);
    pool_.reset();
  }

  // Where the next read may put bytes; empty once the body is complete.
  std::span<char> roomFor(std::span<char> buffer) const {
    switch (framing_) {
      case Framing::None:
        return {};
      case Framing::Length:
        return buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer.size())));
      case Framing::Chunked:
      case Framing::UntilClose:
        break;
    }
    return buffer;
  }

  // On a thread that stamps its receives, the bytes report the stamp of the
  // header's read that brought them.
  ReadResult takeLeftover(std::span<char> room) {
    if (receivesStampedOnThisThread()) {
      ReceiveStamp& last = lastReceiveStamp();
      last.kernel = leftoverStamp_ != 0;
      last.realtime =
          timespec{static_cast<std::time_t>(leftoverStamp_ / kNanos), static_cast<long>(leftoverStamp_ % kNanos)};
      last.fd = conn_->socket.native_handle();
    }
    std::size_t n = std::min(room.size(), leftover_.size());
    std::memcpy(room.data(), leftover_.data(), n);
    leftover_.erase(0, n);
    if (leftover_.empty()) std::string().swap(leftover_);
    return ReadResult{n, Error()};
  }

  // What a readable socket holds, without blocking; nothing and no error
  // when the readiness was spurious, so that the caller waits again.
  ReadResult readReady(std::span<char> room) {
    Received got = receivesStampedOnThisThread()
                       ? receiveStamped(room)
                       : receiveNow(conn_->socket.native_handle(), asio::buffer(room.data(), room.size()));
    drained_ = got.left == 0;
    if (got.ec == asio::error::would_block) return ReadResult{};
    return socketResult(got.ec, got.n);
  }

  // Only on a thread that asked for receive stamps (platform/io/receive_stamp.hpp).
  Received receiveStamped(std::span<char> room) {
    askReceiveStampsOnThisThread(*conn_);
    return receiveNowStamped(conn_->socket.native_handle(), asio::buffer(room.data(), room.size()));
  }

  ReadResult socketResult(const error_code& ec, std::size_t n) const {
    if (n > 0) return ReadResult{n, Error()};
    if (conn_->canceled) return ReadResult{0, Error::canceled()};
    if (ec == asio::error::eof) return ReadResult{0, Error::eof()};
    return ReadResult{0, socketError("read", *conn_, ec)};
  }

  // Applies the framing to what one raw read gave. A chunked read that held
  // only framing gives nothing and no error: the caller reads again.
  ReadResult unframe(std::span<char> room, ReadResult raw) {
    switch (framing_) {
      case Framing::None:
      case Framing::UntilClose:
        return raw;
      case Framing::Length:
        if (raw.error.isEof()) raw.error = Error::unexpectedEof();
        remaining_ -= raw.n;
        if (remaining_ == 0 && !raw.error) raw.error = Error::eof();
        return raw;
      case Framing::Chunked: {
        if (raw.error) return ReadResult{0, raw.error.isEof() ? Error::unexpectedEof() : raw.error};
        auto [n, error] = chunks_.decode(room.data(), raw.n);
        if (error) return ReadResult{n, error};
        if (chunks_.done()) return ReadResult{n, Error::eof()};
        return ReadResult{n, Error()};
      }
    }
    return raw;
  }

  std::shared_ptr<ClientConnection> conn_;
  std::uint64_t remaining_;
  std::string leftover_;
  std::int64_t leftoverStamp_;  // nanoseconds on the realtime clock; zero when the kernel gave none
  ChunkDecoder chunks_;
  Error finished_;
  std::unique_ptr<PoolReturn> pool_;
  // Beside the flags below, where it takes no room of its own: every held stream has a body (bench/client.sh).
  Framing framing_;
  // The last read left nothing in the kernel: the next one waits for
  // readiness first instead of trying a receive that would fail, as an event
  // stream's read almost always would (bench/fanout.sh). A wait for readiness
  // ends at once when bytes are already there, so nothing is missed.
  bool drained_ = false;
  static constexpr int kReadsBeforeYield = 16;
  int readsWithoutWait_ = 0;
};

class GzipBody final : public Body {
 public:
  explicit GzipBody(std::unique_ptr<Body> raw) : raw_(std::move(raw)) {
    ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() override {
    if (ready_) inflateEnd(&stream_);
  }

  asio::awaitable<ReadResult> read(std::span<char> buffer) override {
    if (!ready_) co_return ReadResult{0, Error("gzip: cannot set up the decoder")};
    if (finished_) co_return ReadResult{0, finished_};
    ReadResult result = co_await inflateSome(buffer);
    if (result.error) finished_ = result.error;
    co_return result;
  }

 private:
  asio::awaitable<ReadResult> inflateSome(std::span<char> buffer) {
    for (;;) {
      if (stream_.avail_in == 0 && !rawError_) {
        if (!input_) input_ = std::make_unique<unsigned char[]>(gzipInputSize);
        ReadResult raw = co_await raw_->read(std::span<char>(reinterpret_cast<char*>(input_.get()), gzipInputSize));
        stream_.next_in = input_.get();
        stream_.avail_in = static_cast<uInt>(raw.n);
        rawError_ = raw.error;
      }
      if (memberEnded_) {
        if (stream_.avail_in == 0) co_return ReadResult{0, rawError_.isEof() ? Error::eof() : rawError_};
        inflateReset(&stream_);
        memberEnded_ = false;
      }
      // Called even with no input left: the decoder may hold bytes it decoded
      // but had no room for (the rest of a long match), which a body cut short
      // must still hand out before its failure.
      stream_.next_out = reinterpret_cast<unsigned char*>(buffer.data());
      stream_.avail_out = static_cast<uInt>(buffer.size());
      int status = inflate(&stream_, Z_NO_FLUSH);
      std::size_t produced = buffer.size() - stream_.avail_out;
      if (status == Z_STREAM_END) {
        memberEnded_ = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        std::string reason = stream_.msg != nullptr ? stream_.msg : "corrupt input";
        co_return ReadResult{produced, Error("gzip: " + reason)};
      }
      if (produced > 0) co_return ReadResult{produced, Error()};
      if (stream_.avail_in == 0 && rawError_ && !memberEnded_) {
        co_return ReadResult{0, rawError_.isEof() ? Error::unexpectedEof() : rawError_};
      }
    }
  }

  std::unique_ptr<Body> raw_;
  z_stream stream_{};
  bool ready_ = false;
  bool memberEnded_ = false;
  std::unique_ptr<unsigned char[]> input_;
  Error rawError_;
  Error finished_;
};

}  // namespace

std::unique_ptr<Body> makeWireBody(std::shared_ptr<ClientConnection> conn, Framing framing, std::uint64_t length,
                                   Leftover leftover, std::function<void(std::uint64_t)> onChunk,
                                   std::unique_ptr<PoolReturn> pool) {
  return std::make_unique<WireBody>(std::move(conn), framing, length, std::move(leftover), std::move(onChunk),
                                    std::move(pool));
}

std::unique_ptr<Body> makeGzipBody(std::unique_ptr<Body> raw) { return std::make_unique<GzipBody>(std::move(raw)); }

}  // namespace platform::http::detail
