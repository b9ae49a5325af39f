/*
 * Owns one tunnel counter set and an HTTP endpoint that renders it. The constructor ties the
 * endpoint's text callback to the counters, Start binds the endpoint, and metricsNotice describes
 * the result.
 */
#include "cli/command_metrics.hpp"

#include <fmt/format.h>

#include "cli/ui.hpp"
#include "config/metrics_addr.hpp"

namespace vantro::cli {

CommandMetrics::CommandMetrics()
    : tunnels_(std::make_shared<client::ClientMetricsSet>()),
      endpoint_([tunnels = tunnels_] { return tunnels->Text(); }) {}

Result<std::unique_ptr<CommandMetrics>> CommandMetrics::Start(const std::string& address) {
  // An empty address is a success with no object, so callers check for null.
  if (address.empty()) return nullptr;
  std::unique_ptr<CommandMetrics> metrics(new CommandMetrics());
  auto bound = metrics->endpoint_.Serve(address);
  if (!bound) return std::unexpected(std::move(bound.error()));
  // Keeps the address Serve reports, which is what the notice prints.
  metrics->bound_ = std::move(*bound);
  return metrics;
}

std::string metricsNotice(const std::string& address, const CommandMetrics& metrics) {
  std::string out = fmt::format("  Metrics:   http://{}/metrics\n", metrics.bound());
  // The URL shows the bound address, while the loopback check and warning use the address as
  // requested.
  if (!config::IsLoopbackMetricsAddr(address)) {
    out += fmt::format("  {}  Metrics bound to non-loopback {}; {}\n", warnMark(), address,
                       config::kMetricsExposure);
  }
  return out;
}

}  // namespace vantro::cli
