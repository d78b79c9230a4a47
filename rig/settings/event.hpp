#pragma once

// What the rig publishes: event number SEQ (from 1) is the event-stream block
//   id: SEQ
//   data: SEQ xxxx...
// whose data value is padded to the payload size, followed by a blank line.
// The client logs the block without its blank line; the proxy relays its lines.

#include <cstdint>
#include <string>

namespace rig {

inline std::string eventBlock(std::int64_t seq, std::int64_t size) {
  std::string number = std::to_string(seq);
  std::string data = number;
  // A payload too small for the number and its blank is the number alone.
  if (static_cast<std::int64_t>(number.size()) < size) {
    data += ' ';
    data.append(static_cast<std::size_t>(size) - data.size(), 'x');
  }
  return "id: " + number + "\ndata: " + data;
}

inline std::string eventContent(std::int64_t seq, std::int64_t size) { return eventBlock(seq, size) + "\n\n"; }

}  // namespace rig
