/*
 * Renders the run's tallies and process samples as Prometheus text and serves that text over HTTP.
 * rigMetrics builds the whole page anew from the accounting and the timeline at each call and
 * keeps nothing between calls; the label string that runInfoLabels makes goes into it unchanged.
 * MetricsEndpoint::open binds a listening socket to a single route whose handler calls the given
 * text function at each scrape, so the figures are those of that moment. The serving coroutine
 * uses the endpoint's own members, so the endpoint has to outlive the work on the io_context.
 */
#include "rig/report/metrics.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <vector>

#include "platform/core/metrics_text.hpp"
#include "platform/core/task.hpp"
#include "platform/http/server.hpp"

namespace rig {

namespace {

// Upper bounds of the latency histogram's buckets, in seconds: from 100 us
// to a minute, each 5% above the one before (to three digits), so that a
// percentile Prometheus interpolates within a bucket is off by less than 5%.
const std::vector<double>& latencyBounds() {
  // Built once, at the first call; later scrapes share the same vector.
  static const std::vector<double> bounds = [] {
    std::vector<double> out;
    // The unrounded b is what grows, so rounding errors do not add up: 0.0001, 0.000105, then
    // 0.00011025 printed as 0.00011. The last bound lies between 58 and 61 s.
    for (double b = 1e-4; b < 61; b *= 1.05) {
      char text[32];
      std::snprintf(text, sizeof text, "%.3g", b);
      double rounded = std::strtod(text, nullptr);
      // Keeps the bounds strictly ascending, which the bucket walk and distinct "le" labels both
      // depend on.
      if (out.empty() || rounded > out.back()) out.push_back(rounded);
    }
    return out;
  }();
  return bounds;
}

// Counts each slot into its own bucket first and adds the buckets up only when writing, since
// Prometheus wants every bucket to include those below it.
void latencyHistogram(platform::MetricsText& m, const Stats& latency) {
  const std::vector<double>& bounds = latencyBounds();
  std::vector<std::uint64_t> in(bounds.size() + 1, 0);  // the last: above every bound
  double sum = 0;
  std::size_t bucket = 0;
  // The slots come in ascending order: the bucket only moves up.
  latency.forEach([&](std::int64_t micros, std::uint64_t count) {
    double seconds = static_cast<double>(micros) / 1e6;
    sum += seconds * static_cast<double>(count);
    while (bucket < bounds.size() && seconds > bounds[bucket]) ++bucket;
    // A latency equal to a bound counts under that bound, as "le" means: 100 us goes to the first
    // bucket, 103 us to the second (0.000105 s). Beyond the last bound, bucket equals
    // bounds.size(), the extra slot.
    in[bucket] += count;
  });
  const char* name = "rig_delivery_latency_seconds";
  m.family(name, "histogram", "Time from an event's publish request to the client's log line of it.");
  // Running total: slots of 2, 3 and 1 are written as 2, 5 and 6.
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    below += in[i];
    m.sample("rig_delivery_latency_seconds_bucket",
             platform::MetricsText::label("le", platform::MetricsText::number(bounds[i])), static_cast<double>(below));
  }
  // The +Inf bucket has to equal the _count sample, so both come from latency.count(). What lies
  // above the last bound shows only here.
  m.sample("rig_delivery_latency_seconds_bucket", "le=\"+Inf\"", static_cast<double>(latency.count()));
  m.sample("rig_delivery_latency_seconds_sum", sum);
  m.sample("rig_delivery_latency_seconds_count", static_cast<double>(latency.count()));
}

}  // namespace

std::string rigMetrics(const Accounting& a, const Timeline& timeline, const std::string& runLabels,
                       std::size_t deaths) {
  platform::MetricsText m;
  // For families of one sample without labels; those with labels call family once and then sample
  // for each label set.
  auto one = [&m](const char* name, const char* type, const char* help, double value) {
    m.family(name, type, help);
    m.sample(name, value);
  };
  std::int64_t open = 0;
  // Clamped for each process, so that one with more ends than openings counts as 0 and does not
  // hide another's open streams: 5 - 7 and 4 - 1 give 3, not 1.
  for (const ProcessTally& t : a.processes()) open += std::max<std::int64_t>(0, t.opened - t.ended);
  one("rig_streams_requested", "gauge", "Event streams the run holds when all have opened.",
      static_cast<double>(a.requested()));
  one("rig_streams_opened_total", "counter", "Event streams that opened.", static_cast<double>(a.opened()));
  one("rig_streams_failed_total", "counter", "Event streams that never opened.", static_cast<double>(a.failed()));
  one("rig_streams_open", "gauge", "Event streams open now.", static_cast<double>(open));
  one("rig_events_published_total", "counter", "Events published (to each publish endpoint).",
      static_cast<double>(a.publishedCount()));
  one("rig_deliveries_received_total", "counter", "Events logged by a stream, each once per stream.",
      static_cast<double>(a.deliveries().received));
  m.family("rig_run_info", "gauge", "The run: its report folder, settings and start; always 1.");
  m.sample("rig_run_info", runLabels, 1);
  // Every category of the summary's, each once.
  std::uint64_t lost = a.lost();
  std::uint64_t died = a.lostDied();
  const Deliveries& d = a.deliveries();
  one("rig_streams_ended_early_total", "counter", "Event streams that ended before the rig stopped the clients.",
      static_cast<double>(a.endedEarly()));
  // lost includes the losses of died processes, so they are taken out here and given their own
  // family: 10 lost with 4 of them died shows as 6 and 4. The subtraction is unsigned and needs
  // died <= lost.
  one("rig_deliveries_lost_total", "counter", "Deliveries missing from streams that ended early without them.",
      static_cast<double>(lost - died));
  one("rig_deliveries_lost_process_died_total", "counter",
      "Deliveries missing from streams whose process, or the intermediary it read, died.", static_cast<double>(died));
  one("rig_deliveries_not_arrived", "gauge",
      "Deliveries due to the open streams that have not arrived: in flight while the run goes on.",
      static_cast<double>(a.notArrived()));
  one("rig_deliveries_corrupted_total", "counter", "Events whose block arrived changed or cut.",
      static_cast<double>(d.corrupted));
  one("rig_deliveries_duplicated_total", "counter", "Events a stream logged more than once.",
      static_cast<double>(d.duplicated));
  one("rig_deliveries_out_of_order_total", "counter", "Events a stream logged after a later one.",
      static_cast<double>(d.outOfOrder));
  one("rig_deliveries_unexpected_total", "counter", "Event blocks that are not an event the rig published there.",
      static_cast<double>(d.unexpected));
  one("rig_deliveries_beyond_expected", "gauge", "Deliveries beyond those the open streams were due.",
      static_cast<double>(a.overDelivered()));
  one("rig_deliveries_before_stamp_total", "counter",
      "Deliveries logged before their publication's stamp: a clock correction off by more than its bound.",
      static_cast<double>(a.beforeStamp()));
  one("rig_process_deaths_total", "counter", "Processes the run needed that ended before it stopped them.",
      static_cast<double>(deaths));
  m.family("rig_errors_total", "counter", "Error lines of the clients, by kind.");
  for (const auto& [kind, entry] : a.errors()) {
    m.sample("rig_errors_total", platform::MetricsText::label("kind", kind), static_cast<double>(entry.count));
  }
  latencyHistogram(m, a.latency());

  m.family("rig_process_cpu_seconds_total", "counter",
           "CPU time, user and system, of each process the rig started, and of the rig.");
  for (const ProcessSeries& p : timeline.processes()) {
    m.sample("rig_process_cpu_seconds_total",
             platform::MetricsText::label("process", p.name) + "," + platform::MetricsText::label("role", p.role),
             p.cpuSeconds);
  }
  m.family("rig_process_resident_memory_bytes", "gauge", "Resident memory of each process, as last sampled.");
  // A second pass over the same processes, because the text format wants all samples of a family
  // together under its header.
  for (const ProcessSeries& p : timeline.processes()) {
    // A process that is gone reports 0 instead of its last sample, so that sums over processes do
    // not count memory already given back.
    m.sample("rig_process_resident_memory_bytes",
             platform::MetricsText::label("process", p.name) + "," + platform::MetricsText::label("role", p.role),
             static_cast<double>(p.gone ? 0 : p.residentBytes));
  }
  return m.text();
}

// The start label is the clock at the time of this call. Call it once for a run and reuse the
// string, since a changed label would begin a new series in Prometheus.
std::string runInfoLabels(const std::string& reportDir, std::int64_t streams, std::int64_t events, double rate,
                          const std::string& intermediary) {
  using platform::MetricsText;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char start[32];
  std::strftime(start, sizeof start, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Trailing slashes go first, or the last path component would be empty: "out/run1/" becomes
  // "run1". The size check keeps a lone "/" from being emptied in the loop.
  std::string run = reportDir;
  while (run.size() > 1 && run.back() == '/') run.pop_back();
  run = run.substr(run.rfind('/') == std::string::npos ? 0 : run.rfind('/') + 1);
  return MetricsText::label("run", run) + "," + MetricsText::label("streams", std::to_string(streams)) + "," +
         MetricsText::label("events", std::to_string(events)) + "," +
         MetricsText::label("rate", MetricsText::number(rate)) + "," +
         MetricsText::label("intermediary", intermediary) + "," + MetricsText::label("start", start);
}

// Gives either an endpoint and an empty error, or null and the reason. Nothing is answered until
// the caller runs io.
std::pair<std::unique_ptr<MetricsEndpoint>, platform::Error> MetricsEndpoint::open(boost::asio::io_context& io,
                                                                                   const std::string& address,
                                                                                   std::function<std::string()> text) {
  namespace http = platform::http;
  auto [acceptor, error] = http::listen(io, address);
  if (error) return {nullptr, error.wrap("--metrics " + address + ": ")};
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint(std::move(acceptor)));
  // The object stays at this address when the unique_ptr is moved out below, so the handler can
  // keep the raw pointer for as long as the endpoint exists.
  MetricsEndpoint* self = endpoint.get();
  self->router_.handle(
      "/metrics",
      [self, text = std::move(text)](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
        ++self->scrapes_;
        // The page is complete before the status is written, and it lives in the coroutine's frame
        // until the write has ended.
        std::string body = text();
        w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        w.writeHeader(200);
        // The scrape's last write: a scraper that went away leaves nothing to undo.
        (void)co_await w.write(body);
      });
  // The completion handler is there to report an exception that ends the serving; with asio's
  // detached token it would go unseen.
  boost::asio::co_spawn(io, http::serve(endpoint->acceptor_, self->router_),
                        [](std::exception_ptr failure, platform::Error) {
                          if (failure)
                            std::cerr << "rig: /metrics stopped: " << platform::exceptionText(failure) << "\n";
                        });
  return {std::move(endpoint), platform::Error()};
}

// Ends the accepting only; router_ stays for connections already open. The error_code overload
// keeps a failing close from throwing.
void MetricsEndpoint::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace rig
