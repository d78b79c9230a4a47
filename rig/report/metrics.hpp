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
#include "rig/measure/accounting.hpp"
#include "rig/measure/timeline.hpp"

namespace rig {

std::string rigMetrics(const Accounting& accounting, const Timeline& timeline);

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
  std::uint64_t scrapes_ = 0;
};

}  // namespace rig
