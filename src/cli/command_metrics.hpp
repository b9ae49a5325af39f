// The --metrics-addr endpoint of the tunnel commands: one set of tunnel counters for the whole
// command, served at /metrics until the command ends.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "client/client_metrics.hpp"
#include "net/metrics_endpoint.hpp"

namespace vantro::cli {

class CommandMetrics {
 public:
  // Starts serving at `address`; null (and nothing started) when it is empty. Errors read
  // "metrics listen <address>: <cause>".
  static Result<std::unique_ptr<CommandMetrics>> Start(const std::string& address);

  const std::shared_ptr<client::ClientMetricsSet>& tunnels() const { return tunnels_; }
  const std::string& bound() const { return bound_; }

 private:
  CommandMetrics();
  std::shared_ptr<client::ClientMetricsSet> tunnels_;
  net::MetricsEndpoint endpoint_;
  std::string bound_;
};

// The foreground commands' lines about it: where it is, and a warning when it is not loopback.
std::string metricsNotice(const std::string& address, const CommandMetrics& metrics);

}  // namespace vantro::cli
