// The stand-in's reading of the Grip-* fields of an origin's response, on
// arbitrary fields (one "name: value" a line): a hold is read whole or
// refused with an error naming its field, the same whatever the case of
// the names, and dropping the Grip-* fields leaves every other field as it was.

#include <cstdlib>
#include <string>
#include <string_view>

#include "gripd/grip/hold_instruction.hpp"

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Names are kept in canonical form ("grip-hold" -> "Grip-Hold").
bool isGrip(std::string_view name) { return name.starts_with("Grip-"); }

bool sameHold(const gripd::HoldInstruction& a, const gripd::HoldInstruction& b) {
  if (a.mode != b.mode || a.timeout != b.timeout || a.channels.size() != b.channels.size()) return false;
  for (std::size_t i = 0; i < a.channels.size(); ++i) {
    if (a.channels[i].name != b.channels[i].name || a.channels[i].prevId != b.channels[i].prevId) return false;
  }
  if (a.keepAlive.has_value() != b.keepAlive.has_value()) return false;
  return !a.keepAlive || (a.keepAlive->data == b.keepAlive->data && a.keepAlive->timeout == b.keepAlive->timeout);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  platform::HeaderSet header, lowerNames, others;
  while (!input.empty()) {
    std::string_view line = input.substr(0, input.find('\n'));
    input.remove_prefix(std::min(input.size(), line.size() + 1));
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    header.add(name, value);
    lowerNames.add(lowered(name), value);
  }
  for (const auto& field : header.fields()) {
    if (isGrip(field.name)) continue;
    for (const auto& value : field.values) others.add(field.name, value);
  }

  auto [hold, error] = gripd::parseHoldInstruction(header);
  if (!header.has("Grip-Hold") && (error || hold.mode != gripd::HoldMode::None)) std::abort();
  if (error && !error.text().starts_with("Grip-")) std::abort();
  if (!error && hold.mode != gripd::HoldMode::None) {
    if (hold.channels.empty()) std::abort();
    for (const auto& channel : hold.channels)
      if (channel.name.empty()) std::abort();
    if (hold.keepAlive && hold.keepAlive->timeout.count() < 1) std::abort();
  }

  auto [again, againError] = gripd::parseHoldInstruction(lowerNames);
  if (againError.text() != error.text() || !sameHold(hold, again)) std::abort();

  gripd::dropGripFields(header);
  if (header.fields() != others.fields()) std::abort();
  return 0;
}
