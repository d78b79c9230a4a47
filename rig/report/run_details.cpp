/*
 * Builds the part of report.json that goes beyond the headline figures, and merges it into a
 * report. runDetails collects the time series, the latency curve, the settings, the versions and
 * the machine into one object; addDetails then copies over the keys the report does not have yet.
 * Nothing is kept between calls.
 */
#include "rig/report/run_details.hpp"

#include <boost/json.hpp>
#include <boost/version.hpp>

#include <cmath>

#include "rig/process/sampler.hpp"

namespace rig {

namespace json = boost::json;

json::array latencyCurve(const Stats& latency) {
  json::array curve;
  // With no latencies there is no maximum to close the curve with, so the array stays empty.
  if (latency.count() == 0) return curve;
  // Ten points per nine: 0, 20.6, 36.9 ... 90, ... 99, ... up to 1 in a million.
  for (int step = 0; step <= 60; ++step) {
    // Ten steps divide the remaining tail by ten: step 10 gives 90, step 20 gives 99, step 30
    // gives 99.9.
    double percentile = 100.0 * (1.0 - std::pow(10.0, -step / 10.0));
    // Past the count's own resolution the curve only repeats the max.
    if (step > 0 && std::pow(10.0, step / 10.0) > static_cast<double>(latency.count()) * 10) break;
    double ms = static_cast<double>(latency.percentileMicros(percentile)) / 1000.0;
    // Four decimals are just enough to keep the last step, 99.9999, apart from 100.
    curve.push_back(json::object{{"percentile", std::round(percentile * 10000) / 10000}, {"ms", ms}});
  }
  // The maximum closes the curve wherever the loop stopped: with 100 latencies it breaks at step
  // 31, so 99.9 is followed by 100.
  curve.push_back(json::object{{"percentile", 100}, {"ms", static_cast<double>(latency.maxMicros()) / 1000.0}});
  return curve;
}

json::object runDetails(const Settings& settings, const Timeline& timeline, const Accounting& accounting) {
  json::object details;
  details["series"] = timeline.toJson(accounting);
  details["latency_percentiles_ms"] = latencyCurve(accounting.latency());
  json::object options{{"streams", settings.streams},
                       {"events", settings.events},
                       {"rate_per_s", settings.rate},
                       {"size", settings.size},
                       {"intermediary", settings.intermediary},
                       {"publish", settings.publish},
                       {"proxy", settings.proxy},
                       {"streams_per_process", settings.streamsPerProcess},
                       {"duration_s", settings.durationS},
                       {"metrics", settings.metrics}};
  // Without a limit the key is still written, as null.
  options["max_p99_ms"] = settings.maxP99Ms ? json::value(*settings.maxP99Ms) : json::value(nullptr);
  details["settings"] = std::move(options);
  details["versions"] = json::object{
      {"compiler", __VERSION__},
      {"boost", BOOST_LIB_VERSION},
      {"intermediary", settings.intermediary == "embedded" ? "gripd of this build" : settings.intermediary}};
  Machine m = describeMachine();
  details["machine"] = json::object{{"host", m.host},
                                    {"kernel", m.kernel},
                                    {"cores", m.cores},
                                    {"memory_bytes", m.memoryBytes},
                                    {"open_file_limit", m.openFileLimit}};
  return details;
}

void addDetails(json::object& report, const json::object& details) {
  for (const auto& [key, value] : details) {
    if (!report.contains(key)) report[key] = value;
  }
}

}  // namespace rig
