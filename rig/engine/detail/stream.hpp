#pragma once

// One held stream of the engine: the load client's GET, then every block
// its body brings, each with the arrival of the bytes that completed it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "rig/engine/detail/shard.hpp"

namespace rig::engine::detail {

// Runs on the shard's thread until the stream ends, fails or the shard's
// cancellation fires; everything it learns goes to the shard.
boost::asio::awaitable<void> holdStream(Shard& shard, std::uint32_t local);

}  // namespace rig::engine::detail
