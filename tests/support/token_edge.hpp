// The in-process development edge most end-to-end tests need: loopback, port 0, one token.
#pragma once

#include <memory>
#include <string>

#include "edge/edge_server.hpp"

namespace vantro::testing {

inline Result<std::unique_ptr<edge::EdgeServer>> StartTokenEdge(const std::string& token,
                                                                edge::EdgeTimings timings = {}) {
  edge::EdgeOptions options;
  options.Tokens.push_back(edge::TokenGrant{.Token = token});
  options.Timings = timings;
  return edge::EdgeServer::Start(std::move(options));
}

}  // namespace vantro::testing
