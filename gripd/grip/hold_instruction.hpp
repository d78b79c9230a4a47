#pragma once

// The hold instructions in an origin's response: Grip-Hold, Grip-Channel,
// Grip-Keep-Alive and Grip-Timeout.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/http/headers.hpp"

namespace gripd {

enum class HoldMode { None, Stream, Response };

struct Channel {
  std::string name;
  std::string prevId;
};

struct KeepAlive {
  std::string data;  // decoded
  std::chrono::seconds timeout{55};
};

struct HoldInstruction {
  HoldMode mode = HoldMode::None;
  std::vector<Channel> channels;
  std::optional<KeepAlive> keepAlive;
  std::chrono::seconds timeout{55};
};

// A response without Grip-Hold gives mode None and is relayed as it is. A
// faulty instruction is the origin's fault and gets an error naming it.
[[nodiscard]] std::pair<HoldInstruction, platform::Error> parseHoldInstruction(const platform::HeaderSet& header);

// Every Grip-* field removed: they are meant for the intermediary only.
void dropGripFields(platform::HeaderSet& header);

}  // namespace gripd
