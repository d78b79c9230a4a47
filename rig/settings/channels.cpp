/*
 * Works out how streams and events are divided over channels, and reads the spread option.
 * parseSpread yields the exponent that subscribersOf uses to size each channel, with 0 meaning
 * even, while channelsOfEvent picks the targets of one event. A count below 1 is treated as one
 * channel.
 */
#include "rig/settings/channels.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace rig {

std::string channelName(std::size_t k) { return "c" + std::to_string(k); }

std::pair<double, platform::Error> parseSpread(const std::string& text) {
  if (text == "even") return {0, {}};
  const platform::Error bad("must be even or zipf:S with S a number above 0");
  if (text.rfind("zipf:", 0) != 0) return {0, bad};
  double s = 0;
  const char* end = text.data() + text.size();
  auto [last, ec] = std::from_chars(text.data() + 5, end, s);
  // Written as !(s > 0) so that a NaN, which from_chars accepts, is refused too; the upper bound
  // also stops infinity.
  if (ec != std::errc() || last != end || !(s > 0) || s > 10) return {0, bad};
  return {s, {}};
}

// The Zipf shares rounded by largest remainder, so that they add up.
std::vector<std::int64_t> subscribersOf(std::int64_t streams, const ChannelSpread& spread) {
  auto k = static_cast<std::size_t>(std::max<std::int64_t>(spread.count, 1));
  std::vector<std::int64_t> out(k, 0);
  if (spread.zipf <= 0) {
    for (std::size_t c = 0; c < k; ++c) {
      // The first channels take the remainder: 10 streams over 4 channels give 3, 3, 2, 2.
      out[c] = streams / static_cast<std::int64_t>(k) +
               (static_cast<std::int64_t>(c) < streams % static_cast<std::int64_t>(k));
    }
    return out;
  }
  std::vector<double> weight(k);
  double total = 0;
  for (std::size_t c = 0; c < k; ++c) total += weight[c] = 1.0 / std::pow(static_cast<double>(c + 1), spread.zipf);
  std::vector<std::pair<double, std::size_t>> remainders;
  std::int64_t given = 0;
  for (std::size_t c = 0; c < k; ++c) {
    double share = static_cast<double>(streams) * weight[c] / total;
    out[c] = static_cast<std::int64_t>(std::floor(share));
    given += out[c];
    remainders.emplace_back(share - std::floor(share), c);
  }
  std::stable_sort(remainders.begin(), remainders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // With 10 streams, 3 channels and exponent 1 the shares are 5.45, 2.73 and 1.82. The floors give
  // out 8, and the two left go to c2 and c1: 5, 3, 2.
  for (std::size_t i = 0; given < streams; ++i, ++given) ++out[remainders[i % k].second];
  return out;
}

std::vector<std::size_t> channelsOfEvent(const ChannelSpread& spread, std::int64_t seq) {
  auto k = static_cast<std::size_t>(std::max<std::int64_t>(spread.count, 1));
  // Events count from 1; a seq of 0 would wrap around in the unsigned cast.
  if (spread.each) return {static_cast<std::size_t>(seq - 1) % k};
  std::vector<std::size_t> all(k);
  for (std::size_t c = 0; c < k; ++c) all[c] = c;
  return all;
}

}  // namespace rig
