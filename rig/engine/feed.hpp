#pragma once

// The engine's facts into the rig's accounting, the way the agents' reports
// go in: the engine's group g is the accounting's process g, whose tally is
// set as it stands; deliveries, latencies, openings and errors are added as
// they come. The verdict, summary and reports then read one accounting
// whichever load held the streams.

#include <cstdint>
#include <functional>
#include <string>

#include "rig/cluster/histogram.hpp"
#include "rig/engine/engine.hpp"
#include "rig/measure/accounting.hpp"

namespace rig::engine {

// What client `-host HOST -port PORT` reads: the same GET.
std::string streamUrl(const std::string& host, int port);

// One thread per core this process may run on, as the client makes them.
std::size_t usableCores();

// How the deliveries were timed, over the whole run.
struct Timing {
  std::uint64_t kernelStamped = 0;
  std::uint64_t readTimed = 0;
  cluster::Histogram backlog;  // microseconds from the kernel's stamp to the engine's read
};

class Feed {
 public:
  // Told each event's latencies as they go in (event index seq - 1).
  void onLatency(std::function<void(std::size_t event, const cluster::Histogram&)> observer) {
    onLatency_ = std::move(observer);
  }
  // What the engine gathered since the last call.
  void take(Engine& engine, Accounting& accounting);
  const Timing& timing() const { return timing_; }

 private:
  std::function<void(std::size_t, const cluster::Histogram&)> onLatency_;
  Timing timing_;
};

}  // namespace rig::engine
