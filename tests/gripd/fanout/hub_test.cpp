/*
 * Publishes items to a real Hub and checks what each Subscriber's queue then holds. A Subscription
 * ties a subscriber to its channels for as long as it lives, publish fills the queues before it
 * returns, and the tests pop them directly. Only the wait test runs the io_context; the others
 * merely take its executor. Small queue limits provoke overflow, whose effects are read from the
 * subscriber, the hub's counters and the metrics text.
 */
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
  // The default limit of 1 MiB is far above what the tests without overflow queue.
  Subscriber make(HoldMode mode, std::size_t limit = 1 << 20) { return Subscriber(io.get_executor(), mode, limit); }
  asio::io_context io;
  Hub hub;
};

TEST_F(HubTest, DeliversInOrderToEveryChannelSubscriberOnlyOnce) {
  auto a = make(HoldMode::Stream), b = make(HoldMode::Stream), other = make(HoldMode::Stream);
  // Naming the same channel twice must not double the deliveries: a still gets "1" and "4" once.
  Subscription sa(hub, a, {Channel{"test", {}}, Channel{"test", {}}});
  Subscription sb(hub, b, {Channel{"x", {}}, Channel{"test", {}}});
  Subscription so(hub, other, {Channel{"other", {}}});

  // The result counts deliveries, not items: two to a, three to b, and none for "nobody", which
  // makes 5.
  EXPECT_EQ(hub.publish({content("test", "1"), content("x", "2"), content("nobody", "3"), content("test", "4")}), 5u);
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
  hub.publish({content("c", "only stream"), response("c", "only response"), both});
  EXPECT_EQ(drain(stream), (std::vector<std::string>{"only stream", "s"}));
  // Not drained with the helper, which would prefer the stream content of the item that has both
  // formats.
  std::vector<std::string> responses;
  while (auto item = held.pop()) responses.push_back(item->response->body);
  EXPECT_EQ(responses, (std::vector<std::string>{"only response", "b"}));
}

TEST_F(HubTest, UnsubscribedGetsNothingMore) {
  auto a = make(HoldMode::Stream);
  {
    // The inner scope ends the subscription but not the subscriber, so "1", queued before, can
    // still be popped at the end.
    Subscription sa(hub, a, {Channel{"c", {}}});
    hub.publish({content("c", "1")});
    EXPECT_EQ(hub.subscriberCount(), 1u);
  }
  EXPECT_EQ(hub.subscriberCount(), 0u);
  EXPECT_EQ(hub.publish({content("c", "2")}), 0u);
  EXPECT_EQ(drain(a), (std::vector<std::string>{"1"}));
}

TEST_F(HubTest, AFullQueueOverflowsWithoutTouchingOthers) {
  auto slow = make(HoldMode::Stream, 1000), fast = make(HoldMode::Stream, 1000);
  Subscription ss(hub, slow, {Channel{"c", {}}});
  Subscription sf(hub, fast, {Channel{"c", {}}});
  // Two chunks make 800 bytes and fit the limit of 1000; a third would make 1200, so the undrained
  // queue overflows within the five rounds.
  std::string chunk(400, 'x');
  // The fast one keeps up: it drains after every publication.
  for (int i = 0; i < 5; ++i) {
    hub.publish({content("c", chunk)});
    EXPECT_EQ(drain(fast).size(), 1u);
  }
  EXPECT_TRUE(slow.overflowed());
  EXPECT_FALSE(fast.overflowed());
  EXPECT_EQ(slow.pop(), nullptr);  // whatever was queued is dropped with it
  hub.publish({content("c", "later")});
  // Overflow is final: a later small item is not queued either, although the queue is empty by
  // now.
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
    hub.publish({content("c", std::string(400, 'x')), content("nobody", "y")});
    drain(fast);
  }
  ASSERT_TRUE(slow.overflowed());
  // Five rounds of two items give 10 published, those for "nobody" included. Deliveries are also
  // 10, five per subscriber, so they include the ones the slow queue dropped. The 5 drops cover
  // the items it had first accepted, too.
  EXPECT_EQ(hub.counters().published, 10u);
  EXPECT_EQ(hub.counters().deliveries, 10u);
  EXPECT_EQ(hub.counters().queueDrops, 5u);
  EXPECT_EQ(hub.counters().stalledCuts, 1u);
  std::string text = gripd::metricsText(hub);
  EXPECT_EQ(test::promtoolComplaints(text), "");
  // The newlines on both sides match a whole line, so a value such as 20 cannot pass for 2. The
  // overflowed subscriber still counts as held while its Subscription lives.
  EXPECT_NE(text.find("\ngripd_held_streams 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ngripd_queue_drops_total 5\n"), std::string::npos) << text;
}

TEST_F(HubTest, OneRequestOfManyItemsPassesTheBoundOnlyForASubscriberAlreadyBehind) {
  auto keepsUp = make(HoldMode::Stream, 1000), behind = make(HoldMode::Stream, 1000);
  Subscription sk(hub, keepsUp, {Channel{"c", {}}});
  Subscription sb(hub, behind, {Channel{"c", {}}});
  // This leaves 900 bytes queued for the one behind, while the other is drained to empty before
  // the large request.
  hub.publish({content("c", std::string(900, 'x'))});
  drain(keepsUp);
  std::vector<Item> many;
  for (int i = 0; i < 10; ++i) many.push_back(content("c", std::string(400, 'a' + i)));
  // Ten items of 400 bytes are four times the limit. The empty queue takes them all because they
  // come in one publish call; the other goes from 900 past 1000 and overflows.
  hub.publish(std::move(many));
  EXPECT_FALSE(keepsUp.overflowed());
  EXPECT_EQ(drain(keepsUp).size(), 10u);
  EXPECT_TRUE(behind.overflowed());
  // A single item larger than the bound is still too much for anybody.
  hub.publish({content("c", std::string(1000, 'y'))});
  // The text is exactly as long as the limit, and the queue was drained just before, so a text
  // that fills the limit alone is already too much.
  EXPECT_TRUE(keepsUp.overflowed());
}

TEST_F(HubTest, EmptyContentsCountAgainstTheBound) {
  auto slow = make(HoldMode::Stream, 1000);
  Subscription ss(hub, slow, {Channel{"c", {}}});
  // Without a charge per item, empty contents would queue forever. To pass 1000 within 100 items,
  // each must count for roughly 10 bytes or more.
  for (int i = 0; i < 100 && !slow.overflowed(); ++i) hub.publish({content("c", "")});
  EXPECT_TRUE(slow.overflowed());
}

TEST_F(HubTest, WaitWakesOnPublishAndTimesOut) {
  auto a = make(HoldMode::Stream);
  Subscription sa(hub, a, {Channel{"c", {}}});
  std::vector<std::string> events;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Nothing has been published yet, so this wait can only run out and return false.
        events.push_back(co_await a.wait(10ms) ? "woken" : "timeout");
        // Runs once the wait below is under way: nothing else is ready.
        asio::post(io, [&] { hub.publish({content("c", "hello")}); });
        // With the longest possible duration only the posted publish can end this wait; a lost
        // wake-up would hang the test instead of passing as a timeout.
        events.push_back(co_await a.wait(std::chrono::steady_clock::duration::max()) ? "woken" : "timeout");
        events.push_back(a.pop()->stream->content);
        a.endWait();
        // endWait came before this wait began, so the end must be remembered: wait returns true,
        // and ended() tells it from a publication.
        events.push_back(co_await a.wait(10ms) && a.ended() ? "ended" : "?");
      },
      asio::detached);
  // Runs the coroutine and the posted publish on this thread and returns when no work is left, so
  // events needs no lock and is complete when compared.
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"timeout", "woken", "hello", "ended"}));
}

}  // namespace
