#pragma once

// The client processes of a run, started one after another, each once the
// streams of the one before have opened: all of them connecting at once
// overflow the accept queues, and the connections whose first packets were
// dropped then wait out the kernel's retransmission back-off (1, 3, 7, 15,
// 31 s), which stalled a 100,000-stream run for tens of seconds. The local
// run and an agent both start their clients so.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rig/measure/accounting.hpp"
#include "rig/process/processes.hpp"

namespace rig {

// One client process: its streams, against HOST:PORT.
struct ClientStage {
  std::int64_t streams = 0;
  std::string host;
  int port = 0;
  std::string endpoint;  // the path asked, without its first slash; empty: the client's own ("stream")
};

// The client program's command line for `stage`.
std::vector<std::string> clientArgv(const std::string& program, const ClientStage& stage);

// Streams of a client that opened, failed or ended with it: all of them
// once it has ended.
std::int64_t settledOf(const ProcessTally& tally, const Process& client);

struct StagingHooks {
  // Starts client `i`; none ends the staging.
  std::function<Process*(std::size_t i)> start;
  // Asked before each start: true ends the staging.
  std::function<bool()> stopping;
  // Asked while a client's streams settle: true ends the staging.
  std::function<bool()> waitEnds;
  // Between two looks at a client's streams.
  std::function<void()> tick = [] {};
  // Client `i`'s streams went `stageStall` with none opening or failing,
  // `settled` of them by then.
  std::function<void(std::size_t i, std::int64_t settled)> stalled = [](std::size_t, std::int64_t) {};
};

// Streams that never open are reported, not waited for: a client's wait
// ends once nothing has opened or failed for this long.
inline constexpr std::chrono::seconds stageStall{15};

// Starts the clients of `stages` in turn, the tallies of their streams in
// `accounting`'s processes (the same order).
boost::asio::awaitable<void> startInStages(const std::vector<ClientStage>& stages, const Accounting& accounting,
                                           StagingHooks hooks);

}  // namespace rig
