#include "rig/report/metrics.hpp"

#include <boost/asio/co_spawn.hpp>

#include <array>
#include <iostream>

#include "platform/core/metrics_text.hpp"
#include "platform/core/task.hpp"
#include "platform/http/server.hpp"

namespace rig {

namespace {

// Upper bounds of the latency histogram's buckets, in seconds.
constexpr std::array<double, 15> latencyBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,   0.5,   1,      2.5,   5,    10,    30};

void latencyHistogram(platform::MetricsText& m, const Stats& latency) {
  std::array<std::uint64_t, latencyBounds.size()> below{};
  double sum = 0;
  latency.forEach([&](std::int64_t micros, std::uint64_t count) {
    double seconds = static_cast<double>(micros) / 1e6;
    sum += seconds * static_cast<double>(count);
    for (std::size_t i = 0; i < latencyBounds.size(); ++i) {
      if (seconds <= latencyBounds[i]) below[i] += count;
    }
  });
  const char* name = "rig_delivery_latency_seconds";
  m.family(name, "histogram", "Time from an event's publish request to the client's log line of it.");
  for (std::size_t i = 0; i < latencyBounds.size(); ++i) {
    m.sample("rig_delivery_latency_seconds_bucket",
             platform::MetricsText::label("le", platform::MetricsText::number(latencyBounds[i])),
             static_cast<double>(below[i]));
  }
  m.sample("rig_delivery_latency_seconds_bucket", "le=\"+Inf\"", static_cast<double>(latency.count()));
  m.sample("rig_delivery_latency_seconds_sum", sum);
  m.sample("rig_delivery_latency_seconds_count", static_cast<double>(latency.count()));
}

}  // namespace

std::string rigMetrics(const Accounting& a, const Timeline& timeline) {
  platform::MetricsText m;
  auto one = [&m](const char* name, const char* type, const char* help, double value) {
    m.family(name, type, help);
    m.sample(name, value);
  };
  std::int64_t open = 0;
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
  one("rig_deliveries_lost", "gauge",
      "Deliveries due to the open streams that have not arrived: in flight while the run goes on, lost at its end.",
      static_cast<double>(a.lost() + a.notArrived()));
  one("rig_deliveries_duplicated_total", "counter", "Events a stream logged more than once.",
      static_cast<double>(a.deliveries().duplicated));
  latencyHistogram(m, a.latency());

  m.family("rig_process_cpu_seconds_total", "counter",
           "CPU time, user and system, of each process the rig started, and of the rig.");
  for (const ProcessSeries& p : timeline.processes()) {
    m.sample("rig_process_cpu_seconds_total",
             platform::MetricsText::label("process", p.name) + "," + platform::MetricsText::label("role", p.role),
             p.cpuSeconds);
  }
  m.family("rig_process_resident_memory_bytes", "gauge", "Resident memory of each process, as last sampled.");
  for (const ProcessSeries& p : timeline.processes()) {
    m.sample("rig_process_resident_memory_bytes",
             platform::MetricsText::label("process", p.name) + "," + platform::MetricsText::label("role", p.role),
             static_cast<double>(p.gone ? 0 : p.residentBytes));
  }
  return m.text();
}

std::pair<std::unique_ptr<MetricsEndpoint>, platform::Error> MetricsEndpoint::open(boost::asio::io_context& io,
                                                                                   const std::string& address,
                                                                                   std::function<std::string()> text) {
  namespace http = platform::http;
  auto [acceptor, error] = http::listen(io, address);
  if (error) return {nullptr, error.wrap("--metrics " + address + ": ")};
  std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint(std::move(acceptor)));
  auto router = std::make_shared<http::Router>();
  MetricsEndpoint* self = endpoint.get();
  router->handle(
      "/metrics",
      [self, text = std::move(text)](http::ResponseWriter& w, http::Request&) -> boost::asio::awaitable<void> {
        ++self->scrapes_;
        std::string body = text();
        w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        w.writeHeader(200);
        // The scrape's last write: a scraper that went away leaves nothing to undo.
        (void)co_await w.write(body);
      });
  // The router lives as long as the serving, which ends when the acceptor closes.
  boost::asio::co_spawn(io, http::serve(endpoint->acceptor_, *router),
                        [router](std::exception_ptr failure, platform::Error) {
                          if (failure)
                            std::cerr << "rig: /metrics stopped: " << platform::exceptionText(failure) << "\n";
                        });
  return {std::move(endpoint), platform::Error()};
}

void MetricsEndpoint::close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace rig
