/*
 * Renders the edge's /metrics page in Prometheus text form. Tunnels, slots and the open counts
 * come from the scrape-time snapshot in Now and become gauges, while the visitor counters are read
 * from the counter block as sums.
 */
#include "edge/edge_metrics.hpp"

#include <array>
#include <set>

#include "base/prometheus_text.hpp"

namespace vantro::edge {

// The block holds one counter per index of the private enum: visitor connections, visitor
// requests, then the three refusal reasons.
EdgeMetrics::EdgeMetrics() : block_(kCount) {}

std::string EdgeMetrics::Text(const Now& now) const {
  base::PrometheusText out;
  std::int64_t tcp = 0;
  std::int64_t http = 0;
  // Any protocol other than "tcp" is counted as http.
  for (const auto& t : now.tunnels) (t.Protocol == "tcp" ? tcp : http) += 1;
  out.Gauge("vantro_edge_tunnels", "Tunnels open now, by protocol.", {{"protocol", "tcp"}}, tcp);
  out.Gauge("vantro_edge_tunnels", "Tunnels open now, by protocol.", {{"protocol", "http"}}, http);
  std::set<std::string> clients;
  std::int64_t authenticated = 0;
  for (const auto& s : now.slots) {
    if (!s.Authenticated) continue;
    ++authenticated;
    clients.insert(s.ClientID);
  }
  out.Gauge("vantro_edge_clients", "Clients with at least one authenticated slot.", {},
            static_cast<std::int64_t>(clients.size()));
  out.Gauge("vantro_edge_slots", "Control WebSocket connections (slots), by state.",
            {{"state", "authenticated"}}, authenticated);
  out.Gauge("vantro_edge_slots", "Control WebSocket connections (slots), by state.",
            {{"state", "pending"}}, static_cast<std::int64_t>(now.slots.size()) - authenticated);
  out.Counter("vantro_edge_visitor_connections_total",
              "Visitor connections carried as byte streams (TCP tunnels, WebSocket upgrades).", {},
              block_.Sum(kVisitorConnections));
  out.Gauge("vantro_edge_visitor_connections_active", "Visitor byte-stream connections open now.",
            {}, static_cast<std::int64_t>(now.openVisitors));
  out.Counter("vantro_edge_visitor_requests_total", "Visitor HTTP requests to HTTP tunnels.", {},
              block_.Sum(kVisitorRequests));
  out.Gauge("vantro_edge_visitor_requests_in_flight",
            "Visitor HTTP requests waiting for or receiving the client's response.", {},
            static_cast<std::int64_t>(now.requestsInFlight));
  // The order must match PolicyRefusal, whose value is added to kRefusals: Rate is 1, so its
  // refusals are read from counter kRefusals + 1.
  constexpr std::array<const char*, 3> kReasons = {"network", "rate", "auth"};
  for (std::size_t i = 0; i < kReasons.size(); ++i) {
    out.Counter("vantro_edge_policy_refusals_total",
                "Visitor requests a tunnel's policy turned away, by reason.",
                {{"reason", kReasons[i]}}, block_.Sum(kRefusals + i));
  }
  return out.Text();
}

}  // namespace vantro::edge
