#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "gripd/fanout/hub.hpp"
#include "gripd/metrics.hpp"
#include "tests/support/promtool.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using gripd::Channel;
using gripd::HoldMode;
using gripd::Hub;
using gripd::Item;
using gripd::Subscriber;
using gripd::Subscription;

Item content(std::string channel, std::string text) {
  Item item;
  item.channel = std::move(channel);
  item.stream = gripd::StreamFormat{false, std::move(text), {}};
  return item;
}

Item response(std::string channel, std::string body) {
  Item item;
  item.channel = std::move(channel);
  item.response = gripd::ResponseFormat{};
  item.response->body = std::move(body);
  return item;
}

// Empties the queue, since pop returns null when nothing is left. Stream content wins when an item
// has both formats, and the prefix exposes a response that reached a stream subscriber.
std::vector<std::string> drain(Subscriber& subscriber) {
  std::vector<std::string> got;
  while (auto item = subscriber.pop())
    got.push_back(item->stream ? item->stream->content : "response:" + item->response->body);
  return got;
}

class HubTest : public testing::Test {
 protected:
  Subscriber make(HoldMode mode, std::size_t limit = 1 << 20) { return Subscriber(io.get_executor(), mode, limit); }
  // Publishes on the test's context, with whatever the publish lets run
  // meanwhile; how many subscribers it reached.
  std::size_t publish(std::vector<Item> items) {
    std::size_t reached = 0;
    asio::co_spawn(io, hub.publish(std::move(items)), [&](std::exception_ptr, std::size_t n) { reached = n; });
    io.restart();
    io.run();
    return reached;
  }
  asio::io_context io;
  Hub hub;
};

TEST_F(HubTest, DeliversInOrderToEveryChannelSubscriberOnlyOnce) {
  auto a = make(HoldMode::Stream), b = make(HoldMode::Stream), other = make(HoldMode::Stream);
  Subscription sa(hub, a, {Channel{"test", {}}, Channel{"test", {}}});
  Subscription sb(hub, b, {Channel{"x", {}}, Channel{"test", {}}});
  Subscription so(hub, other, {Channel{"other", {}}});

  EXPECT_EQ(publish({content("test", "1"), content("x", "2"), content("nobody", "3"), content("test", "4")}), 5u);
  EXPECT_EQ(drain(a), (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(drain(b), (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_TRUE(drain(other).empty());
  EXPECT_EQ(a.queuedBytes(), 0u);
}

TEST_F(HubTest, EachModeTakesOnlyItsFormat) {
  auto stream = make(HoldMode::Stream), held = make(HoldMode::Response);
  Subscription ss(hub, stream, {Channel{"c", {}}});
  Subscription sh(hub, held, {Channel{"c", {}}});
  Item both = content("c", "s");
  both.response = gripd::ResponseFormat{};
  both.response->body = "b";
  publish({content("c", "only stream"), response("c", "only response"), both});
  EXPECT_EQ(drain(stream), (std::vector<std::string>{"only stream", "s"}));
  std::vector<std::string> responses;
  while (auto item = held.pop()) responses.push_back(item->response->body);
  EXPECT_EQ(responses, (std::vector<std::string>{"only response", "b"}));
}

TEST_F(HubTest, UnsubscribedGetsNothingMore) {
  auto a = make(HoldMode::Stream);
  {
    Subscription sa(hub, a, {Channel{"c", {}}});
    publish({content("c", "1")});
    EXPECT_EQ(hub.subscriberCount(), 1u);
  }
  EXPECT_EQ(hub.subscriberCount(), 0u);
  EXPECT_EQ(publish({content("c", "2")}), 0u);
  EXPECT_EQ(drain(a), (std::vector<std::string>{"1"}));
}

TEST_F(HubTest, AFullQueueOverflowsWithoutTouchingOthers) {
  auto slow = make(HoldMode::Stream, 1000), fast = make(HoldMode::Stream, 1000);
  Subscription ss(hub, slow, {Channel{"c", {}}});
  Subscription sf(hub, fast, {Channel{"c", {}}});
  std::string chunk(400, 'x');
  // The fast one keeps up: it drains after every publication.
  for (int i = 0; i < 5; ++i) {
    publish({content("c", chunk)});
    EXPECT_EQ(drain(fast).size(), 1u);
  }
  EXPECT_TRUE(slow.overflowed());
  EXPECT_FALSE(fast.overflowed());
  EXPECT_EQ(slow.pop(), nullptr);  // whatever was queued is dropped with it
  publish({content("c", "later")});
  EXPECT_EQ(slow.pop(), nullptr);
  EXPECT_EQ(drain(fast), (std::vector<std::string>{"later"}));
}

// What /metrics shows: every item the slow one never took counts as dropped,
// and it is cut once.
TEST_F(HubTest, CountsPublicationsDeliveriesAndWhatOverflowDropped) {
  auto slow = make(HoldMode::Stream, 1000), fast = make(HoldMode::Stream, 1000);
  Subscription ss(hub, slow, {Channel{"c", {}}});
  Subscription sf(hub, fast, {Channel{"c", {}}});
  for (int i = 0; i < 5; ++i) {
    publish({content("c", std::string(400, 'x')), content("nobody", "y")});
    drain(fast);
  }
  ASSERT_TRUE(slow.overflowed());
  EXPECT_EQ(hub.counters().published, 10u);
  EXPECT_EQ(hub.counters().deliveries, 10u);
  EXPECT_EQ(hub.counters().queueDrops, 5u);
  EXPECT_EQ(hub.counters().stalledCuts, 1u);
  std::string text = gripd::metricsText(hub);
  EXPECT_EQ(test::promtoolComplaints(text), "");
  EXPECT_NE(text.find("\ngripd_held_streams 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ngripd_queue_drops_total 5\n"), std::string::npos) << text;
}

// The bound holds item by item within one publish request: one that stalls
// is cut as the request goes out, not by the next one, having held no more
// than its bound. The request lets the thread's other work go first as it
// goes, so a holder that drains as it is woken keeps up with many items.
TEST_F(HubTest, OneRequestOfManyItemsIsJudgedItemByItemAndLetsHoldersDrain) {
  constexpr std::size_t kBound = 128 * 1024;
  constexpr int kItems = 1000;
  auto keepsUp = make(HoldMode::Stream, kBound), behind = make(HoldMode::Stream, kBound);
  Subscription sk(hub, keepsUp, {Channel{"c", {}}});
  Subscription sb(hub, behind, {Channel{"c", {}}});
  std::size_t drained = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (drained < kItems && !keepsUp.overflowed()) {
          co_await keepsUp.wait(std::chrono::steady_clock::duration::max());
          drained += drain(keepsUp).size();
        }
      },
      asio::detached);
  std::vector<Item> many;
  for (int i = 0; i < kItems; ++i) many.push_back(content("c", std::string(1024, 'a' + i % 26)));
  EXPECT_EQ(publish(std::move(many)), 2u * kItems);
  EXPECT_FALSE(keepsUp.overflowed());
  EXPECT_EQ(drained, static_cast<std::size_t>(kItems));
  EXPECT_TRUE(behind.overflowed());
  EXPECT_EQ(hub.counters().stalledCuts, 1u);
  // What it queued before the cut stayed within the bound; the rest was dropped.
  EXPECT_GT(hub.counters().queueDrops, kItems - kBound / 1024);
  // A single item larger than the bound is too much for anybody.
  publish({content("c", std::string(kBound, 'y'))});
  EXPECT_TRUE(keepsUp.overflowed());
}

TEST_F(HubTest, EmptyContentsCountAgainstTheBound) {
  auto slow = make(HoldMode::Stream, 1000);
  Subscription ss(hub, slow, {Channel{"c", {}}});
  for (int i = 0; i < 100 && !slow.overflowed(); ++i) publish({content("c", "")});
  EXPECT_TRUE(slow.overflowed());
}

TEST_F(HubTest, WaitWakesOnPublishAndTimesOut) {
  auto a = make(HoldMode::Stream);
  Subscription sa(hub, a, {Channel{"c", {}}});
  std::vector<std::string> events;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        events.push_back(co_await a.wait(10ms) ? "woken" : "timeout");
        // Runs once the wait below is under way: nothing else is ready.
        asio::co_spawn(io, hub.publish({content("c", "hello")}), asio::detached);
        events.push_back(co_await a.wait(std::chrono::steady_clock::duration::max()) ? "woken" : "timeout");
        events.push_back(a.pop()->stream->content);
        a.endWait();
        events.push_back(co_await a.wait(10ms) && a.ended() ? "ended" : "?");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"timeout", "woken", "hello", "ended"}));
}

}  // namespace
