#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/deadline.hpp"

using platform::Deadline;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;

// Deadlines set in one order on one context fire in the order of their time,
// each once, whether a later one was set while the timer waited for an
// earlier one or the other way round; a deadline destroyed first never fires.
TEST(Deadline, FiresEachOnceInTimeOrderUnlessDestroyedFirst) {
  asio::io_context io(1);
  std::string fired;
  std::vector<std::unique_ptr<Deadline>> deadlines;
  // Every time is named from one reading of the clock, so the order holds
  // however slowly the deadlines are set.
  auto started = Deadline::Clock::now();
  auto set = [&](char name, std::chrono::milliseconds after) {
    deadlines.push_back(
        std::make_unique<Deadline>(io.get_executor(), started + after, [&fired, name] { fired += name; }));
  };
  set('c', 60ms);
  set('a', 20ms);  // earlier than the one the timer waits for
  set('d', 80ms);
  set('x', 40ms);
  set('b', 40ms);
  deadlines[3].reset();  // 'x' goes before it passes
  io.run_for(60s);       // returns once the last has fired and no work is left
  EXPECT_EQ(fired, "abcd");
  EXPECT_GE(Deadline::Clock::now() - started, 80ms) << "the last one fires no sooner than its time";
  deadlines.clear();
}

// The deadlines of many waiting connections share one timer; each of them
// still fires, and one that goes after the earliest has fired leaves the rest
// in place.
TEST(Deadline, ManyWithTheSameSpanAllFire) {
  asio::io_context io(1);
  constexpr int count = 10'000;
  int fired = 0;
  std::vector<std::optional<Deadline>> deadlines(count);
  for (auto& deadline : deadlines) deadline.emplace(io.get_executor(), 30ms, [&fired] { ++fired; });
  deadlines[count / 2].reset();
  io.run_for(60s);  // returns once the last has fired and no work is left
  EXPECT_EQ(fired, count - 1);
}

// Once every deadline has gone, the context has no work left: a program's
// io_context.run() returns rather than wait for a connect limit long gone.
TEST(Deadline, LeavesNoWorkOnceAllHaveGone) {
  asio::io_context io(1);
  std::optional<Deadline> first(std::in_place, io.get_executor(), 1h, [] {});
  std::optional<Deadline> second(std::in_place, io.get_executor(), 1h, [] {});
  first.reset();
  second.reset();
  io.run_for(60s);
  EXPECT_TRUE(io.stopped()) << "work was left after the last deadline went";
}

// A deadline held by work that never ran goes when its context shuts down,
// as the frame of a coroutine still connecting does, without ever firing.
TEST(Deadline, DestroyedWithPendingWorkAtShutdown) {
  bool fired = false;
  {
    asio::io_context io(1);
    asio::post(io, [held = std::make_shared<Deadline>(io.get_executor(), 1h, [&fired] { fired = true; })] {});
  }
  EXPECT_FALSE(fired);
}

}  // namespace
