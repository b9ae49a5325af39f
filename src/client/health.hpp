// Whether the local service answers, and whether the edge still knows a tunnel's public name.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.hpp"

namespace vantro::client {

// True when a TCP connection to `address` opens within `timeout` (closed again at once).
// Blocks; not for the I/O runtime's own threads.
bool CheckLocalPort(const std::string& address,
                    std::chrono::nanoseconds timeout = std::chrono::seconds(2));

// HEAD request to `url`: true exactly when the edge answers 404 with X-Vantro-Edge "no-tunnel".
// Every failure counts as healthy (false).
bool probeEdgeWedge(const std::shared_ptr<base::Context>& ctx, const std::string& url,
                    std::chrono::nanoseconds timeout);

}  // namespace vantro::client
