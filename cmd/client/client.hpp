#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/cancel.hpp"
#include "platform/core/error.hpp"

// One simulated connection: its position among the connections and the
// event-stream URL it reads.
struct Client {
  std::int64_t id = 0;
  // Shared by every client of a run: one copy of the text, not one per stream.
  std::shared_ptr<const std::string> url;

  // Sends one GET to `url` and logs every event block of a 200 response until
  // the stream ends, fails or `cancel` fires. No error after the end of the
  // stream; otherwise the reason it stopped.
  boost::asio::awaitable<platform::Error> readStream(const platform::Cancel& cancel) const;
};

std::unique_ptr<Client> newClient(std::int64_t id, std::shared_ptr<const std::string> url);
