// The agents' latency histograms: merged by adding counts, read exactly to
// the bucket precision, sent and read back whole.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "rig/cluster/histogram.hpp"

namespace {

using rig::cluster::Histogram;

// Percentiles come from the merged counts, not from each agent's: one agent
// saw only fast deliveries and the other only slow ones, so neither agent's
// p95 (1 ms, 500 ms) nor any mix of the two is the pooled p95.
TEST(Histogram, MergedPercentilesAreThePooledSamples) {
  Histogram fast, slow;
  fast.record(1'000, 900);
  slow.record(500'000, 100);
  Histogram merged;
  merged.add(fast);
  merged.add(slow);
  EXPECT_EQ(merged.count(), 1000u);
  EXPECT_EQ(merged.percentileMicros(50), 1'000);
  EXPECT_EQ(merged.percentileMicros(90), 1'000);
  EXPECT_EQ(merged.percentileMicros(95), 500'000);
  EXPECT_EQ(merged.minMicros(), 1'000);
  EXPECT_EQ(merged.maxMicros(), 500'000);
}

// Every value lands in a bucket whose highest value is within a thousandth
// of it (three significant digits), and buckets keep the values' order.
TEST(Histogram, BucketsHoldThreeSignificantDigits) {
  std::int32_t previous = -1;
  for (std::int64_t v : {0L, 1L, 999L, 2'047L, 2'048L, 2'049L, 4'095L, 4'096L, 123'456L, 999'999L, 1'000'000L,
                         59'999'999L, 3'600'000'000L}) {
    std::int32_t bucket = Histogram::bucketOf(v);
    std::int64_t highest = Histogram::highestIn(bucket);
    EXPECT_GE(highest, v) << v;
    EXPECT_LE(highest - v, v / 1000) << v;
    EXPECT_GE(bucket, previous) << v;
    EXPECT_EQ(Histogram::bucketOf(highest), bucket) << v;
    EXPECT_EQ(Histogram::bucketOf(highest + 1), bucket + 1) << v;
    previous = bucket;
  }
}

TEST(Histogram, TravelsAsJsonAndRefusesAnotherScheme) {
  Histogram h;
  for (std::int64_t v = 1; v < 3'000'000; v = v * 3 + 7) h.record(v, static_cast<std::uint64_t>(v % 5 + 1));
  auto [back, error] = Histogram::fromJson(h.toJson());
  ASSERT_FALSE(error) << error.text();
  EXPECT_EQ(boost::json::serialize(back.toJson()), boost::json::serialize(h.toJson()));
  EXPECT_EQ(back.percentileMicros(99), h.percentileMicros(99));

  boost::json::value other = h.toJson();
  other.as_object()["scheme"] = "linear-10us-v0";
  EXPECT_TRUE(Histogram::fromJson(other).second);
  boost::json::value negative = h.toJson();
  negative.as_object()["buckets"] = boost::json::array{boost::json::array{3, -1}};
  EXPECT_TRUE(Histogram::fromJson(negative).second);
}

// What a newer report adds beyond an older one of the same figures.
TEST(Histogram, SinceIsWhatCameAfter) {
  Histogram older;
  older.record(1'000, 10);
  Histogram newer = older;
  newer.record(1'000, 5);
  newer.record(80'000, 2);
  Histogram delta = newer.since(older);
  EXPECT_EQ(delta.count(), 7u);
  EXPECT_EQ(delta.percentileMicros(50), 1'000);
  EXPECT_EQ(delta.percentileMicros(100), 80'000);
  EXPECT_EQ(newer.since(newer).count(), 0u);
}

}  // namespace
