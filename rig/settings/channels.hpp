#pragma once

// How a run spreads its streams over channels and its events over them.
// Channel k is named "c<k>". Evenly, stream i holds channel i mod K; a Zipf
// spread of exponent S gives channel k a share of the streams proportional
// to 1 / (k + 1)^S, as chat rooms and feeds have a few crowded channels and
// a long tail. Events go to every channel, or, one at a time, to each in
// turn: event SEQ to channel (SEQ - 1) mod K.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"

namespace rig {

struct ChannelSpread {
  std::int64_t count = 0;  // 0: the one channel "test", held through the `server` origin
  double zipf = 0;         // 0: even
  bool each = false;       // each event to one channel in turn, not to every one
};

std::string channelName(std::size_t k);

// "even" or "zipf:S" with S above 0.
std::pair<double, platform::Error> parseSpread(const std::string& text);

// Streams of each channel, `streams` in all.
std::vector<std::int64_t> subscribersOf(std::int64_t streams, const ChannelSpread& spread);

// Events of channel `k` among events 1 to `seq`.
inline std::int64_t eventsOfChannel(const ChannelSpread& spread, std::size_t k, std::int64_t seq) {
  if (!spread.each || spread.count <= 1) return seq;
  auto n = static_cast<std::uint64_t>(spread.count);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(seq) / n + (k < static_cast<std::uint64_t>(seq) % n));
}

// The channels event `seq` is published to.
std::vector<std::size_t> channelsOfEvent(const ChannelSpread& spread, std::int64_t seq);

}  // namespace rig
