/*
 * Reads an origin's Grip-* response fields into one HoldInstruction and can strip those fields
 * from a header. The mode is settled first, then the channels, which a hold must have, then the
 * optional keep-alive and timeout; the first fault ends the parse. List fields are cut into
 * trimmed views by split() and parameter(), and text is copied only when it is stored in the
 * result. On an error the returned instruction may be partly filled, so callers must look at the
 * error first.
 */
#include "gripd/grip/hold_instruction.hpp"

#include <charconv>

#include "gripd/grip/codec.hpp"
#include "platform/core/text.hpp"

namespace gripd {

namespace {

using platform::Error;

// Gives at least one part, even for empty text, which is what lets callers use front() unchecked.
// "a; b;" split at ';' gives "a", "b" and "". The parts are views into `text`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(platform::trimmed(text.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "name=value" -> {name, value}; a bare name gives an empty value.
std::pair<std::string_view, std::string_view> parameter(std::string_view text) {
  // Only the first '=' separates, so a value may hold more of them: "prev-id=a=b" gives the value
  // "a=b".
  auto at = text.find('=');
  if (at == std::string_view::npos) return {text, {}};
  return {platform::trimmed(text.substr(0, at)), platform::trimmed(text.substr(at + 1))};
}

[[nodiscard]] std::pair<std::chrono::seconds, Error> seconds(std::string_view text, std::string_view field) {
  long long value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first byte that is no digit, so the comparison with the end refuses
  // "5s"; empty text fails through `ec`. A minus sign is parsed, hence the check below zero. The
  // upper bound is 365 days, 31536000 seconds. Zero passes here, and a caller that can't take it
  // must refuse it itself.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 86400 * 365)
    return {{}, Error(std::string(field) + ": invalid number of seconds \"" + std::string(text) + "\"")};
  return {std::chrono::seconds(value), {}};
}

[[nodiscard]] std::pair<std::vector<Channel>, Error> parseChannels(const platform::HeaderSet& header) {
  std::vector<Channel> channels;
  const auto* fields = header.values("Grip-Channel");
  if (!fields) return {channels, Error("Grip-Hold without Grip-Channel")};
  // Channels add up over repeated fields and over commas within one: "a, b;prev-id=3" gives "a"
  // with an empty prevId and "b" with "3". A trailing comma makes an empty entry and so an error.
  // Parameters other than prev-id are ignored.
  for (const auto& field : *fields) {
    for (auto entry : split(field, ',')) {
      auto params = split(entry, ';');
      if (params.front().empty()) return {channels, Error("Grip-Channel: empty channel name in \"" + field + "\"")};
      Channel channel{std::string(params.front()), {}};
      for (std::size_t i = 1; i < params.size(); ++i) {
        auto [name, value] = parameter(params[i]);
        if (name == "prev-id") channel.prevId = std::string(value);
      }
      channels.push_back(std::move(channel));
    }
  }
  return {channels, {}};
}

[[nodiscard]] std::pair<KeepAlive, Error> parseKeepAlive(std::string_view field) {
  KeepAlive keepAlive;
  auto params = split(field, ';');
  // Decoding waits until every parameter is read, so "format" may stand before or after "timeout";
  // the last one given wins.
  std::string_view format = "raw";
  for (std::size_t i = 1; i < params.size(); ++i) {
    auto [name, value] = parameter(params[i]);
    if (name == "format") {
      format = value;
    } else if (name == "timeout") {
      auto [timeout, err] = seconds(value, "Grip-Keep-Alive");
      if (err) return {keepAlive, err};
      if (timeout.count() == 0) return {keepAlive, Error("Grip-Keep-Alive: timeout must be at least 1 second")};
      keepAlive.timeout = timeout;
    }
  }
  // split() has trimmed the data and ended it at the first ';', so a raw keep-alive can't end in a
  // newline or hold a semicolon; cstring or base64 can express both.
  std::string_view data = params.front();
  if (format == "raw") {
    keepAlive.data = std::string(data);
  } else if (format == "cstring") {
    auto [decoded, err] = decodeCString(data);
    if (err) return {keepAlive, err.wrap("Grip-Keep-Alive: ")};
    keepAlive.data = std::move(decoded);
  } else if (format == "base64") {
    auto [decoded, err] = decodeBase64(data);
    if (err) return {keepAlive, err.wrap("Grip-Keep-Alive: ")};
    keepAlive.data = std::move(decoded);
  } else {
    return {keepAlive, Error("Grip-Keep-Alive: unknown format \"" + std::string(format) + "\"")};
  }
  return {keepAlive, {}};
}

}  // namespace

std::pair<HoldInstruction, platform::Error> parseHoldInstruction(const platform::HeaderSet& header) {
  HoldInstruction hold;
  // Without Grip-Hold the other fields aren't looked at, so a malformed Grip-Timeout on its own
  // raises no error.
  if (!header.has("Grip-Hold")) return {hold, {}};
  const std::string& field = header.get("Grip-Hold");
  std::string_view mode = platform::trimmed(field);
  if (mode == "stream")
    hold.mode = HoldMode::Stream;
  else if (mode == "response")
    hold.mode = HoldMode::Response;
  else
    return {hold, Error("Grip-Hold: unknown mode \"" + std::string(mode) + "\"")};

  auto [channels, channelsErr] = parseChannels(header);
  if (channelsErr) return {hold, channelsErr};
  hold.channels = std::move(channels);
  if (header.has("Grip-Keep-Alive")) {
    auto [keepAlive, err] = parseKeepAlive(header.get("Grip-Keep-Alive"));
    if (err) return {hold, err};
    hold.keepAlive = std::move(keepAlive);
  }
  if (header.has("Grip-Timeout")) {
    auto [timeout, err] = seconds(platform::trimmed(header.get("Grip-Timeout")), "Grip-Timeout");
    if (err) return {hold, err};
    hold.timeout = timeout;
  }
  return {hold, {}};
}

void dropGripFields(platform::HeaderSet& header) {
  // Names are copied before the first deletion, because deleting while walking header.fields()
  // would change the set under the loop.
  std::vector<std::string> names;
  for (const auto& [name, values] : header.fields())
    if (name.size() >= 5 && name.compare(0, 5, "Grip-") == 0) names.push_back(name);
  for (const auto& name : names) header.del(name);
}

}  // namespace gripd
