// The load client: opens `clients` event streams to one URL at once, logs
// every event of each, and ends when all streams have ended or after the
// first interrupt.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <malloc.h>
#include <sched.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/client/client.hpp"
#include "cmd/client/fanout.hpp"
#include "platform/core/cancel.hpp"
#include "platform/core/limits.hpp"
#include "platform/core/log.hpp"
#include "platform/core/options.hpp"
#include "platform/core/task.hpp"

namespace asio = boost::asio;
namespace log = platform::log;

namespace {

// The cores this process may run on: a run pinned to one core gets one
// thread, so that its threads do not take turns on that core.
std::size_t usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// One io_context per thread, one thread per usable core; workers are spread
// over them in turn, and each stays on its own context for its whole life.
// The pool runs until the process ends, so its threads are never joined.
class Pool {
 public:
  Pool() {
    std::size_t size = usableCores();
    for (std::size_t i = 0; i < size; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
  }

  asio::io_context& next() { return *contexts_[next_++ % contexts_.size()]; }
  asio::io_context& first() { return *contexts_.front(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

platform::Error mustNotBeNegative(std::int64_t value) {
  return value < 0 ? platform::Error("must be zero or more") : platform::Error();
}

}  // namespace

int main(int argc, char** argv) {
  platform::raiseOpenFileLimit();
  // One heap for all threads: a stream's first frames are made on this thread and the rest on
  // its own, and a heap per thread reuses the connect storm's freed memory less well (bench/client.sh).
  mallopt(M_ARENA_MAX, 1);
  platform::OptionSet options(argc > 0 ? argv[0] : "client");
  std::string& endpoint = options.text("endpoint", "stream", "path to hit on the server");
  std::string& host = options.text("host", "localhost", "host that the server is running on");
  std::int64_t& port = options.integer("port", 7000, "port that the server is running on");
  std::int64_t& clients =
      options.integer("clients", 1, "number of clients to connect to the server", mustNotBeNegative);
  options.parseOrExit(argc, argv);

  log::setPrefix(log::Prefix::SourceLine);
  platform::Cancel cancel;

  Pool pool;
  asio::signal_set interrupts(pool.first(), SIGINT);
  asio::co_spawn(pool.first(), interruptWatcher(interrupts, cancel),
                 platform::logFailure([] { return std::string("the interrupt watcher"); }));

  auto url = std::make_shared<const std::string>("http://" + host + ":" + std::to_string(port) + "/" + endpoint);
  std::vector<std::unique_ptr<Client>> list;
  list.reserve(static_cast<std::size_t>(clients));
  for (std::int64_t i = 0; i < clients; ++i) list.push_back(newClient(i, url));

  CompletionCounter counter;
  for (const auto& client : list) {
    counter.add();
    startWorker(pool.next().get_executor(), *client, cancel, counter);
  }

  log::out("waiting");
  counter.waitForZero();
  log::out("done");
  cancel.fire();
  // Ends here, with the interrupt still captured: destroying the signal set
  // would restore the default action, and an interrupt that comes while the
  // process winds down would then kill it. The watcher and the threads end
  // with the process; every line has already been written.
  std::_Exit(0);
}
