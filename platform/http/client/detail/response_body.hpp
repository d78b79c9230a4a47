#pragma once

// The bodies of the HTTP client's responses: read off the connection with
// their framing undone, and gzip-decoded where the client offered gzip.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/client/detail/connection.hpp"
#include "platform/http/client/detail/idle_connections.hpp"
#include "platform/io/body.hpp"

namespace platform::http::detail {

enum class Framing : std::uint8_t { None, Length, Chunked, UntilClose };

// The bytes of the body that arrived with the header, and the kernel's
// receive stamp of the read that took them (zero for none).
struct Leftover {
  std::string bytes;
  timespec stamp{};
};

// The body as it comes off the connection: `length` bytes for Length,
// starting with `leftover`. `pool`: where the connection goes once the body
// has been read to its end; null closes it with the body.
std::unique_ptr<Body> makeWireBody(std::shared_ptr<ClientConnection> conn, Framing framing, std::uint64_t length,
                                   Leftover leftover, std::function<void(std::uint64_t)> onChunk,
                                   std::unique_ptr<PoolReturn> pool);

// `raw` decoded as gzip; concatenated members are read one after another,
// as gzip tools write them.
std::unique_ptr<Body> makeGzipBody(std::unique_ptr<Body> raw);

}  // namespace platform::http::detail
