#pragma once

// What a delivery's latency is, here alone: from the publish stamp, taken
// just before the publish request is sent, to the read stamp: with client
// processes, taken as the read that brought the client's log line of the
// event returns; in the rig's own engine, the kernel's receive stamp of the
// bytes that completed the event's block (or that read's time where the
// kernel gives none); all on rig::Clock. On an agent the publish stamp is the coordinator's, sent as
// nanoseconds of its clock and moved onto the agent's by the measured offset
// (rig/cluster/clock.hpp), so that the two stamps still subtract.

#include <chrono>
#include <cstdint>

#include "rig/settings/clock.hpp"

namespace rig {

inline Clock::time_point publishStamp() { return Clock::now(); }

inline Clock::time_point readStamp() { return Clock::now(); }

// The latency in whole microseconds.
inline std::int64_t latencyMicros(Clock::time_point published, Clock::time_point read) {
  return std::chrono::duration_cast<std::chrono::microseconds>(read - published).count();
}

// The same from the two stamps as nanoseconds of rig::Clock, as the engine
// keeps them.
inline std::int64_t latencyMicros(std::int64_t publishedNanos, std::int64_t readNanos) {
  return latencyMicros(Clock::time_point(std::chrono::nanoseconds(publishedNanos)),
                       Clock::time_point(std::chrono::nanoseconds(readNanos)));
}

// A publish stamp as the coordinator sends it to its agents.
inline std::int64_t stampNanos(Clock::time_point stamp) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time_since_epoch()).count();
}

// The coordinator's stamp `nanos` on this host's clock, `offsetNanos` being
// the coordinator's clock less this host's.
inline Clock::time_point stampHere(std::int64_t nanos, std::int64_t offsetNanos) {
  return Clock::time_point(std::chrono::nanoseconds(nanos - offsetNanos));
}

}  // namespace rig
