/*
 * Renders the hub's figures as one text for a metrics scrape. Each figure is declared as a family
 * and followed by its single sample, read from the hub at the time of the call.
 */
#include "gripd/metrics.hpp"

#include "platform/core/metrics_text.hpp"

namespace gripd {

std::string metricsText(const Hub& hub) {
  platform::MetricsText m;
  // Values pass as double, which holds whole numbers exactly up to 2^53; a larger count would be
  // rounded.
  auto one = [&m](const char* name, const char* type, const char* help, double value) {
    m.family(name, type, help);
    m.sample(name, value);
  };
  const HubCounters& c = hub.counters();
  one("gripd_held_streams", "gauge", "Held requests (streams and responses) subscribed now.",
      static_cast<double>(hub.subscriberCount()));
  one("gripd_published_items_total", "counter", "Items publishers posted.", static_cast<double>(c.published));
  one("gripd_deliveries_total", "counter", "Items handed to a held request, once per subscriber.",
      static_cast<double>(c.deliveries));
  one("gripd_queue_drops_total", "counter", "Items lost by held requests whose queue overflowed.",
      static_cast<double>(c.queueDrops));
  one("gripd_streams_cut_stalled_total", "counter", "Held requests cut off as they fell too far behind.",
      static_cast<double>(c.stalledCuts));
  return m.text();
}

}  // namespace gripd
