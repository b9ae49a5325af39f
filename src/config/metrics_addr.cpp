/*
 * Gives an empty metrics host the loopback address, then applies the listen-address loopback test
 * to the result.
 */
#include "config/metrics_addr.hpp"

#include "base/host_port.hpp"
#include "config/listen_addr.hpp"

namespace vantro::config {

std::string MetricsListenAddress(std::string_view address) {
  auto split = base::SplitHostPort(address);
  // Text that does not split passes through unchanged.
  if (!split || !split->Host.empty()) return std::string(address);
  return "127.0.0.1:" + split->Port;
}

bool IsLoopbackMetricsAddr(std::string_view address) {
  return IsLoopbackListenAddr(MetricsListenAddress(address));
}

}  // namespace vantro::config
