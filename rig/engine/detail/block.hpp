#pragma once

// What an event block says: the event it names, and whether it is that
// event's block exactly as the rig publishes it (rig/event.hpp).

#include <cstdint>
#include <string>
#include <string_view>

namespace rig::engine::detail {

// The event number of a block that begins "id: SEQ\n"; 0 when it does not.
std::int64_t blockSeq(std::string_view block);

// Whether `block` is event `seq`'s block with a payload of `size`, compared
// without building the expected text.
bool isEventBlock(std::string_view block, std::int64_t seq, std::int64_t size);

// How a block is quoted among the errors: its first 120 characters on one line.
std::string blockExample(std::uint64_t stream, std::string_view block);

}  // namespace rig::engine::detail
