// The listen address of a /metrics endpoint: loopback unless a host is named, and whether what
// it exposes stays on this machine.
#pragma once

#include <string>
#include <string_view>

namespace vantro::config {

// What the warnings about a non-loopback metrics address say is exposed.
inline constexpr std::string_view kMetricsExposure =
    "tunnel names and traffic counts are readable from the network";

// "host:port" as given, except that an empty host becomes 127.0.0.1: metrics reach the network
// only when an address is named for it.
std::string MetricsListenAddress(std::string_view address);

// Whether metrics at `address` listen on loopback only.
bool IsLoopbackMetricsAddr(std::string_view address);

}  // namespace vantro::config
