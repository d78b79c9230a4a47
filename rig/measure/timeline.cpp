#include "rig/measure/timeline.hpp"

#include <boost/json.hpp>

#include <unistd.h>

#include <cmath>
#include <limits>

#include "rig/process/sampler.hpp"

namespace rig {

namespace json = boost::json;

namespace {

constexpr double none = std::numeric_limits<double>::quiet_NaN();

// NaN as null, the rest rounded to `decimals`, so that the file stays small.
json::array numbers(const std::vector<double>& values, int decimals) {
  double scale = std::pow(10.0, decimals);
  json::array out;
  out.reserve(values.size());
  for (double v : values) {
    if (std::isnan(v)) {
      out.emplace_back(nullptr);
    } else {
      out.emplace_back(std::round(v * scale) / scale);
    }
  }
  return out;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

Timeline::Timeline(Clock::time_point begun) : begun_(begun), lastTick_(begun) {
  processes_.push_back(ProcessSeries{"rig", "rig", getpid(), {}, {}, 0, 0, false});
}

void Timeline::addProcess(std::string name, std::string role, pid_t pid) {
  ProcessSeries series{std::move(name), std::move(role), pid, {}, {}, 0, 0, false};
  series.cpuCores.assign(seconds_.size(), none);
  series.residentKiB.assign(seconds_.size(), none);
  processes_.push_back(std::move(series));
}

void Timeline::tick(Clock::time_point now, const Accounting& accounting) {
  double interval = secondsBetween(lastTick_, now);
  lastTick_ = now;
  seconds_.push_back(secondsBetween(begun_, now));
  std::int64_t open = 0;
  for (const ProcessTally& t : accounting.processes()) open += std::max<std::int64_t>(0, t.opened - t.ended);
  streamsOpen_.push_back(open);
  deliveries_.push_back(accounting.deliveries().received);
  for (const auto& [kind, entry] : accounting.errors()) {
    std::vector<std::uint64_t>& counts = errors_[kind];
    counts.resize(seconds_.size() - 1, 0);
    counts.push_back(entry.count);
  }
  for (ProcessSeries& p : processes_) {
    std::optional<ProcessUsage> usage = p.gone ? std::nullopt : readUsage(p.pid);
    if (!usage) {
      p.gone = p.gone || !p.cpuCores.empty();
      p.cpuCores.push_back(none);
      p.residentKiB.push_back(none);
      continue;
    }
    bool first = p.residentKiB.empty() || std::isnan(p.residentKiB.back());
    double busy = first ? usage->cpuSeconds : usage->cpuSeconds - p.cpuSeconds;
    p.cpuCores.push_back(!first && interval > 0 ? busy / interval : none);
    p.residentKiB.push_back(static_cast<double>(usage->residentBytes) / 1024.0);
    p.cpuSeconds = usage->cpuSeconds;
    p.residentBytes = usage->residentBytes;
  }
}

void Timeline::finish(Clock::time_point now, const Accounting& accounting) {
  if (!seconds_.empty() && now - lastTick_ < std::chrono::milliseconds(500)) return;
  tick(now, accounting);
}

json::object Timeline::toJson(const Accounting& accounting) const {
  json::object series;
  series["t_s"] = numbers(seconds_, 3);
  json::array open(streamsOpen_.begin(), streamsOpen_.end());
  series["streams_open"] = std::move(open);
  std::vector<double> rate;
  for (std::size_t i = 0; i < deliveries_.size(); ++i) {
    double before = i == 0 ? 0 : static_cast<double>(deliveries_[i - 1]);
    double span = i == 0 ? seconds_[0] : seconds_[i] - seconds_[i - 1];
    rate.push_back(span > 0 ? (static_cast<double>(deliveries_[i]) - before) / span : 0);
  }
  series["deliveries_per_s"] = numbers(rate, 1);

  json::array processes;
  for (const ProcessSeries& p : processes_) {
    processes.push_back(json::object{{"name", p.name},
                                     {"role", p.role},
                                     {"pid", p.pid},
                                     {"cpu_cores", numbers(p.cpuCores, 3)},
                                     {"resident_kib", numbers(p.residentKiB, 0)}});
  }
  series["processes"] = std::move(processes);

  json::array errors;
  for (const auto& [kind, counts] : errors_) {
    json::array perTick;
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < seconds_.size(); ++i) {
      std::uint64_t now = i < counts.size() ? counts[i] : before;
      perTick.emplace_back(now - before);
      before = now;
    }
    errors.push_back(json::object{{"kind", kind}, {"per_tick", std::move(perTick)}});
  }
  series["errors"] = std::move(errors);

  // Each event's latency at the moment it was sent, on the ticks' time axis.
  json::array events;
  const auto& sent = accounting.eventSent();
  for (std::size_t i = 0; i < accounting.eventLatency().size() && i < sent.size(); ++i) {
    const Stats& e = accounting.eventLatency()[i];
    if (e.count() == 0 || sent[i] == Clock::time_point()) continue;
    auto ms = [](std::int64_t micros) { return std::round(static_cast<double>(micros) / 100.0) / 10.0; };
    events.push_back(json::object{{"seq", i + 1},
                                  {"t_s", std::round(secondsBetween(begun_, sent[i]) * 1000) / 1000},
                                  {"p50_ms", ms(e.percentileMicros(50))},
                                  {"p99_ms", ms(e.percentileMicros(99))},
                                  {"max_ms", ms(e.maxMicros())}});
  }
  series["event_latency"] = std::move(events);
  return series;
}

}  // namespace rig
