#pragma once

// The caller's request body as it goes on to the origin, with what ended it
// kept: a body that stops coming or breaks its framing is the caller's
// fault, though the exchange with the origin is what fails with it.

#include <boost/asio/awaitable.hpp>

#include <span>

#include "platform/core/error.hpp"
#include "platform/io/body.hpp"

namespace gripd {

class CallerBody final : public platform::Body {
 public:
  explicit CallerBody(platform::Body& body) : body_(body) {}

  boost::asio::awaitable<platform::ReadResult> read(std::span<char> buffer) override {
    platform::ReadResult result = co_await body_.read(buffer);
    if (result.error && !result.error.isEof()) failure_ = result.error;
    co_return result;
  }

  // Why the caller's body could not be read whole; empty while it could.
  const platform::Error& failure() const { return failure_; }

 private:
  platform::Body& body_;
  platform::Error failure_;
};

}  // namespace gripd
