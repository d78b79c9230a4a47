#pragma once

// Delivery latencies as counts in log-linear buckets, three significant
// digits: values below 2048 us each have a bucket of their own; above, every
// power of two is cut into 1024 buckets, so a bucket is never wider than a
// thousandth of its values. Histograms of the same scheme merge exactly by
// adding their counts, and a percentile read from the sum is the pooled
// samples' percentile to the bucket precision (never an average of
// percentiles). Min and max are kept exact beside the counts.

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

#include "platform/core/error.hpp"

namespace rig::cluster {

class Histogram {
 public:
  // Names the bucket scheme in what is sent; another scheme is refused.
  static constexpr std::string_view scheme = "log-linear-us-3sd-v1";

  void record(std::int64_t micros, std::uint64_t count = 1);
  void add(const Histogram& other);

  std::uint64_t count() const { return count_; }
  std::int64_t minMicros() const { return count_ ? min_ : 0; }
  std::int64_t maxMicros() const { return max_; }
  // The highest value of the bucket that holds the percentile's sample,
  // within the exact min and max; 0 when empty.
  std::int64_t percentileMicros(double percent) const;

  // Visits each occupied bucket in order: a value that stands for it (within
  // min and max) and its count.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (auto [index, n] : counts_) fn(standIn(index), n);
  }
  // What `this` holds beyond `earlier`, an older state of the same figures.
  Histogram since(const Histogram& earlier) const;

  boost::json::value toJson() const;
  static std::pair<Histogram, platform::Error> fromJson(const boost::json::value& value);

  static std::int32_t bucketOf(std::int64_t micros);
  static std::int64_t highestIn(std::int32_t bucket);

 private:
  std::int64_t standIn(std::int32_t bucket) const;

  std::map<std::int32_t, std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
};

}  // namespace rig::cluster
