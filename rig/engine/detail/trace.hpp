#pragma once

// Every delivery of the engine's first few streams as a line of text, for
// checking the engine's stamps against a packet capture (bench/wire-check.sh):
//   STREAM EVENT LOCAL_ADDRESS:PORT PEER_ADDRESS:PORT REALTIME_NS
// the stream's number in the plan, the event, the stream's connection (one
// local port serves connections to several peers, and the rig spreads its
// streams over several local addresses) and the kernel's receive stamp of the bytes that completed the block, on the
// realtime clock, as the kernel gave it (0 where it gave none). Off unless
// RIG_TRACE_STREAMS names how many streams; the lines go to RIG_TRACE_FILE
// (rig-trace.txt by default).

#include <cstdint>
#include <cstdio>
#include <string>

namespace rig::engine::detail {

class Trace {
 public:
  Trace();  // as the environment asks
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  bool traces(std::uint64_t stream) const { return stream < streams_; }
  // From any of the engine's threads: each line is one write.
  void delivery(std::uint64_t stream, std::int64_t event, const std::string& connection,
                std::int64_t realtimeNanos) const;

 private:
  std::uint64_t streams_ = 0;
  std::FILE* file_ = nullptr;
};

// Socket `fd`'s "LOCAL_ADDRESS:PORT PEER_ADDRESS:PORT", empty when it has none.
std::string connectionOf(int fd);

}  // namespace rig::engine::detail
