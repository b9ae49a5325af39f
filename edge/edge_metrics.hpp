// The edge's /metrics: visitor counters kept on the loops that serve the visitors (summed at
// scrape time), and the tunnels, clients and slots read from the registry when scraped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/metric_counters.hpp"
#include "edge/edge_server.hpp"

namespace vantro::edge {

// Why a tunnel's policy turned a visitor request away.
enum class PolicyRefusal { Network, Rate, Auth };

class EdgeMetrics {
 public:
  EdgeMetrics();

  void visitorConnection() { block_.Add(kVisitorConnections); }
  void visitorRequest() { block_.Add(kVisitorRequests); }
  void policyRefusal(PolicyRefusal reason) {
    block_.Add(kRefusals + static_cast<std::size_t>(reason));
  }

  // What the scrape reads from the rest of the edge.
  struct Now {
    std::vector<TunnelInfo> tunnels;
    std::vector<SlotInfo> slots;
    std::size_t openVisitors = 0;
    std::size_t requestsInFlight = 0;
  };
  std::string Text(const Now& now) const;

 private:
  enum : std::size_t { kVisitorConnections, kVisitorRequests, kRefusals, kCount = kRefusals + 3 };
  base::CounterBlock block_;
};

}  // namespace vantro::edge
