// The stand-in's publish parser on arbitrary bodies: a body is taken whole
// or refused with a message, never half.

#include <cstdlib>

#include "gripd/grip/publish.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(bytes), size);
  auto [items, error] = gripd::parsePublish(body);
  if (error && (!items.empty() || error.text().empty())) std::abort();
  for (const auto& item : items) {
    if (item.channel.empty()) std::abort();
    if (!item.stream && !item.response) std::abort();
  }
  return 0;
}
