/*
 * Counts microsecond values into a sparse ordered map of buckets and reads percentiles back by
 * walking that map upwards. bucketOf and highestIn are two halves of one layout, so a change to
 * either must be matched in the other and in the scheme name that fromJson checks. The total count
 * has to stay equal to the sum of the buckets, since the percentile rank is taken from it.
 */
#include "rig/cluster/histogram.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>

namespace rig::cluster {

namespace json = boost::json;
using platform::Error;

namespace {

constexpr std::int64_t linear = 2048;  // values below have a bucket each
constexpr int halfShift = 10;          // 1024 buckets per power of two above

}  // namespace

std::int32_t Histogram::bucketOf(std::int64_t micros) {
  if (micros < linear) return static_cast<std::int32_t>(std::max<std::int64_t>(micros, 0));
  // 5000 has bit width 13, so shift is 2, 5000 >> 2 is 1250, sub is 226 and the bucket is 2048 +
  // 1024 + 226 = 3298.
  int shift = std::bit_width(static_cast<std::uint64_t>(micros)) - 1 - halfShift;  // micros >> shift in [1024, 2048)
  auto sub = static_cast<std::int32_t>(micros >> shift) - (1 << halfShift);
  return static_cast<std::int32_t>(linear) + (shift - 1) * (1 << halfShift) + sub;
}

std::int64_t Histogram::highestIn(std::int32_t bucket) {
  if (bucket < linear) return bucket;
  std::int32_t above = bucket - static_cast<std::int32_t>(linear);
  int shift = above / (1 << halfShift) + 1;
  std::int64_t sub = above % (1 << halfShift) + (1 << halfShift);
  // Bucket 3298 gives shift 2 and sub 1250, so its top is (1251 << 2) - 1 = 5003.
  return ((sub + 1) << shift) - 1;
}

void Histogram::record(std::int64_t micros, std::uint64_t count) {
  if (count == 0) return;
  micros = std::max<std::int64_t>(micros, 0);
  counts_[bucketOf(micros)] += count;
  // An empty histogram's min_ is 0, which would win every comparison, so the first value replaces
  // it.
  min_ = count_ == 0 ? micros : std::min(min_, micros);
  max_ = std::max(max_, micros);
  count_ += count;
}

void Histogram::add(const Histogram& other) {
  if (other.count_ == 0) return;
  for (auto [index, n] : other.counts_) counts_[index] += n;
  min_ = count_ == 0 ? other.min_ : std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
  count_ += other.count_;
}

// A lone sample of 5000 reads back as 5000, not as its bucket's top of 5003.
std::int64_t Histogram::standIn(std::int32_t bucket) const { return std::clamp(highestIn(bucket), min_, max_); }

std::int64_t Histogram::percentileMicros(double percent) const {
  if (count_ == 0) return 0;
  auto wanted = static_cast<std::uint64_t>(std::ceil(static_cast<double>(count_) * percent / 100.0));
  // Ranks start at 1: the median of 3 samples is ceil(1.5), the 2nd. The clamp makes percent 0
  // mean the lowest sample.
  wanted = std::clamp<std::uint64_t>(wanted, 1, count_);
  std::uint64_t seen = 0;
  for (auto [index, n] : counts_) {
    seen += n;
    if (seen >= wanted) return standIn(index);
  }
  return max_;
}

Histogram Histogram::since(const Histogram& earlier) const {
  Histogram delta;
  for (auto [index, n] : counts_) {
    auto found = earlier.counts_.find(index);
    std::uint64_t before = found == earlier.counts_.end() ? 0 : found->second;
    if (n > before) delta.counts_[index] = n - before;
    delta.count_ += n > before ? n - before : 0;
  }
  // The extremes are those of the whole state, as buckets cannot tell the newer samples' own;
  // adding successive deltas still ends at the right min and max.
  delta.min_ = min_;
  delta.max_ = max_;
  return delta;
}

json::value Histogram::toJson() const {
  json::array buckets;
  for (auto [index, n] : counts_) buckets.push_back(json::array{index, n});
  return json::object{{"scheme", scheme}, {"min", minMicros()}, {"max", max_}, {"buckets", std::move(buckets)}};
}

std::pair<Histogram, Error> Histogram::fromJson(const json::value& value) {
  const json::object* o = value.if_object();
  if (!o) return {{}, Error("a histogram must be an object")};
  const json::value* s = o->if_contains("scheme");
  if (!s || !s->is_string() || s->as_string() != scheme) {
    return {{}, Error("histogram of another bucket scheme (this side reads " + std::string(scheme) + ")")};
  }
  Histogram h;
  const json::value* buckets = o->if_contains("buckets");
  const json::value* min = o->if_contains("min");
  const json::value* max = o->if_contains("max");
  if (!buckets || !buckets->is_array() || !min || !min->is_int64() || !max || !max->is_int64()) {
    return {{}, Error("a histogram needs min, max and buckets")};
  }
  for (const json::value& b : buckets->as_array()) {
    const json::array* pair = b.if_array();
    boost::system::error_code ec;
    std::uint64_t n = pair && pair->size() == 2 ? (*pair)[1].to_number<std::uint64_t>(ec) : 0;
    if (!pair || pair->size() != 2 || !(*pair)[0].is_int64() || ec) {
      return {{}, Error("a histogram bucket must be [index, count]")};
    }
    std::int64_t index = (*pair)[0].as_int64();
    // The limit is the last bucket whose top, 2^62 - 1, highestIn can compute; one power of two
    // further its shift would overflow.
    if (index < 0 || index > bucketOf(INT64_MAX / 2)) return {{}, Error("a histogram bucket index is out of range")};
    // The total is not sent, so it is rebuilt here, and a repeated index adds up.
    h.counts_[static_cast<std::int32_t>(index)] += n;
    h.count_ += n;
  }
  h.min_ = min->as_int64();
  h.max_ = max->as_int64();
  return {std::move(h), {}};
}

}  // namespace rig::cluster
