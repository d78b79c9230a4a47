#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <vector>

#include "gripd/fanout/gate.hpp"

namespace {

namespace asio = boost::asio;
using gripd::Gate;

// Enters, notes its name, and keeps its place in `passes` until that is cleared.
asio::awaitable<void> caller(Gate& gate, std::string name, std::vector<std::string>& entered,
                             std::vector<std::unique_ptr<Gate::Pass>>& passes) {
  if (!gate.tryEnter()) co_await gate.wait(co_await asio::this_coro::executor);
  entered.push_back(name);
  passes.push_back(std::make_unique<Gate::Pass>(gate));
}

TEST(Gate, PlacesGoToTheWaitersInArrivalOrderAndTheBurstIsReported) {
  asio::io_context io;
  Gate gate(1);
  int bursts = 0;
  gate.afterBurst(2, [&] { ++bursts; });
  std::vector<std::string> entered;
  std::vector<std::unique_ptr<Gate::Pass>> passes;
  for (const char* name : {"a", "b", "c"}) asio::co_spawn(io, caller(gate, name, entered, passes), asio::detached);
  io.poll();
  EXPECT_EQ(entered, std::vector<std::string>{"a"});

  // A newcomer cannot overtake those queued: the leaving place goes to b.
  passes.clear();
  asio::co_spawn(io, caller(gate, "d", entered, passes), asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(entered, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(bursts, 0);

  for (int i = 0; i < 2; ++i) {
    passes.clear();
    io.restart();
    io.poll();
  }
  EXPECT_EQ(entered, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(bursts, 1);  // the queue emptied once, after three had waited in it
  passes.clear();
}

// Destroyed with its frame: tells whether the waiting caller was let go.
struct Witness {
  bool* gone;
  ~Witness() { *gone = true; }
};

asio::awaitable<void> waitForever(Gate& gate, bool& gone) {
  Witness witness{&gone};
  if (!gate.tryEnter()) co_await gate.wait(co_await asio::this_coro::executor);
  ADD_FAILURE() << "no place was ever free";
}

TEST(Gate, ShuttingTheContextDownDestroysItsWaitersAndLeavesTheGateUsable) {
  Gate gate(0);
  bool gone = false;
  {
    asio::io_context io;
    asio::co_spawn(io, waitForever(gate, gone), asio::detached);
    io.poll();
    EXPECT_FALSE(gone);
  }
  EXPECT_TRUE(gone);

  // The gate outlives that context and serves another.
  bool againGone = false;
  {
    asio::io_context io;
    asio::co_spawn(io, waitForever(gate, againGone), asio::detached);
    io.poll();
  }
  EXPECT_TRUE(againGone);
}

}  // namespace
