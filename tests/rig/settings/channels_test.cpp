// Spreading streams over channels and events over them, and the plan's
// client processes: one channel each.

#include <gtest/gtest.h>

#include <numeric>

#include "rig/settings/channels.hpp"
#include "rig/settings/plan.hpp"

namespace {

using rig::ChannelSpread;

TEST(Channels, StreamsAreSpreadEvenlyOrByZipfAndAddUp) {
  EXPECT_EQ(rig::subscribersOf(10, ChannelSpread{4, 0, false}), (std::vector<std::int64_t>{3, 3, 2, 2}));
  std::vector<std::int64_t> zipf = rig::subscribersOf(1000, ChannelSpread{10, 1, false});
  EXPECT_EQ(std::accumulate(zipf.begin(), zipf.end(), std::int64_t{0}), 1000);
  // 1/H(10) of them on the first, half that on the second, a tenth on the last.
  EXPECT_EQ(zipf[0], 341);
  EXPECT_EQ(zipf[1], 171);
  EXPECT_EQ(zipf[9], 34);
  EXPECT_TRUE(std::is_sorted(zipf.rbegin(), zipf.rend()));
}

TEST(Channels, EachEventGoesToEveryChannelOrToOneInTurn) {
  ChannelSpread all{3, 0, false};
  ChannelSpread each{3, 0, true};
  EXPECT_EQ(rig::channelsOfEvent(all, 5), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(rig::channelsOfEvent(each, 1), (std::vector<std::size_t>{0}));
  EXPECT_EQ(rig::channelsOfEvent(each, 5), (std::vector<std::size_t>{1}));
  // Events 1..7 in turn: channel 0 has 1, 4, 7; channel 1 has 2, 5; channel 2 has 3, 6.
  EXPECT_EQ(rig::eventsOfChannel(each, 0, 7), 3);
  EXPECT_EQ(rig::eventsOfChannel(each, 1, 7), 2);
  EXPECT_EQ(rig::eventsOfChannel(each, 2, 7), 2);
  EXPECT_EQ(rig::eventsOfChannel(each, 2, 2), 0);
  EXPECT_EQ(rig::eventsOfChannel(all, 2, 7), 7);
}

TEST(Channels, SpreadsAreReadOrRefused) {
  EXPECT_EQ(rig::parseSpread("even").first, 0);
  EXPECT_EQ(rig::parseSpread("zipf:1.2").first, 1.2);
  for (const char* bad : {"zipf:", "zipf:0", "zipf:-1", "zipf:x", "uniform", ""}) {
    EXPECT_TRUE(rig::parseSpread(bad).second) << bad;
  }
}

TEST(Channels, AClientProcessHoldsOneChannelsStreams) {
  rig::Settings s;
  s.streams = 10;
  s.streamsPerProcess = 2;
  s.channels = ChannelSpread{3, 0, false};
  auto [plan, error] = rig::makePlan(s);
  ASSERT_FALSE(error) << error.text();
  // 4, 3 and 3 streams: two processes each.
  EXPECT_EQ(plan.streamsOf, (std::vector<std::int64_t>{2, 2, 2, 1, 2, 1}));
  EXPECT_EQ(plan.channelOf, (std::vector<std::size_t>{0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(plan.gripds.size(), 6u);
  EXPECT_EQ(plan.originPort, 8090);
  EXPECT_NE(std::find(plan.ports.begin(), plan.ports.end(), 8090), plan.ports.end());
  EXPECT_EQ(std::find(plan.ports.begin(), plan.ports.end(), 8080), plan.ports.end());

  s.channels.count = 100;
  s.streams = 1000;
  s.streamsPerProcess = 100;
  EXPECT_EQ(rig::makePlan(s).second.text(),
            "--channels 100 needs 100 client processes (each holds one channel's streams, at most 100); the rig runs "
            "at most 99");
  // Over agents: the channels' subscribers in turn, cut into equal shares.
  s.channels.count = 3;
  s.streams = 10;
  s.streamsPerProcess = 100;
  s.agents = 2;
  auto [spread, spreadError] = rig::makePlan(s);
  ASSERT_FALSE(spreadError) << spreadError.text();
  EXPECT_EQ(spread.processesOf, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(spread.streamsOf, (std::vector<std::int64_t>{4, 1, 2, 3}));
  EXPECT_EQ(spread.channelOf, (std::vector<std::size_t>{0, 1, 1, 2}));
}

}  // namespace
