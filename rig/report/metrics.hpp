#pragma once

// The rig's live figures in the Prometheus text format, served on /metrics
// while it runs (--metrics ADDR:PORT).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/core/error.hpp"
#include "platform/http/server/router.hpp"
#include "rig/measure/accounting.hpp"
#include "rig/measure/timeline.hpp"

namespace rig {

// `runLabels`: rig_run_info's labels (runInfoLabels); `deaths`: the
// processes that died so far.
std::string rigMetrics(const Accounting& accounting, const Timeline& timeline, const std::string& runLabels,
                       std::size_t deaths);

// The run's report folder, settings and start (UTC) as labels.
std::string runInfoLabels(const std::string& reportDir, std::int64_t streams, std::int64_t events, double rate,
                          const std::string& intermediary);

// Listens on "HOST:PORT" and answers GET /metrics with what `text` returns
// then, until closed.
class MetricsEndpoint {
 public:
  static std::pair<std::unique_ptr<MetricsEndpoint>, platform::Error> open(boost::asio::io_context& io,
                                                                           const std::string& address,
                                                                           std::function<std::string()> text);
  void close();
  // How many times /metrics was read.
  std::uint64_t scrapes() const { return scrapes_; }

 private:
  explicit MetricsEndpoint(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  boost::asio::ip::tcp::acceptor acceptor_;
  // Every connection serves through it, and a connection may outlive the
  // accepting: it lives as long as the endpoint.
  platform::http::Router router_;
  std::uint64_t scrapes_ = 0;
};

}  // namespace rig
