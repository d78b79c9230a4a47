/*
 * Starts the client processes of a run one at a time, polling each until its streams have settled
 * before the next begins. startInStages owns the loop and the timing. The caller's hooks start
 * processes, end the wait and hear of stalls, while the counts come from the tallies in the
 * accounting, matched to the stages by index.
 */
#include "rig/run/staging.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rig {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::vector<std::string> clientArgv(const std::string& program, const ClientStage& stage) {
  std::vector<std::string> argv{program,    "-clients", std::to_string(stage.streams), "-host",
                                stage.host, "-port",    std::to_string(stage.port)};
  if (!stage.endpoint.empty()) argv.insert(argv.end(), {"-endpoint", stage.endpoint});
  return argv;
}

std::int64_t settledOf(const ProcessTally& tally, const Process& client) {
  return client.end().ended ? tally.streams : tally.opened + tally.failed;
}

asio::awaitable<void> startInStages(const std::vector<ClientStage>& stages, const Accounting& accounting,
                                    StagingHooks hooks) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < stages.size() && !hooks.stopping(); ++i) {
    Process* client = hooks.start(i);
    if (!client) break;
    // The tally is looked up afresh on each call because the counts move while this coroutine
    // waits. Reaping first lets a client that has exited count as settled in full.
    auto settled = [&] {
      client->reap();
      return settledOf(accounting.processes()[i], *client);
    };
    std::int64_t last = settled();
    auto lastChange = Clock::now();
    for (;;) {
      std::int64_t now = settled();
      if (now == stages[i].streams || hooks.waitEnds()) break;
      if (now != last) {
        last = now;
        lastChange = Clock::now();
      } else if (Clock::now() - lastChange > stageStall) {
        // A stall gives up on this client only; the loop goes on to the next stage.
        hooks.stalled(i, now);
        break;
      }
      hooks.tick();
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

}  // namespace rig
