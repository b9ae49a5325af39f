/*
 * Counts one tunnel's client traffic in a single CounterBlock whose slots are laid out by the
 * private enum in the header. The data-path methods add to those slots, and Write sums them into
 * Prometheus counters, gauges and a histogram, labelled with the tunnel's name when it has one.
 * SlotUpLease pairs one slotUp with exactly one slotDown. ClientMetricsSet hands out one shared
 * ClientMetrics per name under a mutex, and Text writes a snapshot of that list without holding
 * the lock.
 */
#include "client/client_metrics.hpp"

#include <algorithm>

#include "base/prometheus_text.hpp"

namespace vantro::client {
namespace {

// The positions must match the offsets: entry i pairs with kRequestClass + i, and kFailureKinds
// follows the order of UpstreamFailure.
constexpr std::array<const char*, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr std::array<const char*, 5> kFailureKinds = {"refused", "no_host", "timeout",
                                                      "invalid_request", "other"};

}  // namespace

ClientMetrics::ClientMetrics(std::string tunnel_name)
    : tunnel_name_(std::move(tunnel_name)), block_(kCount) {}

void ClientMetrics::request(int status) {
  // Example: 404 gives 404 / 100 − 1 = 3, the "4xx" slot; 99 or 600 is dropped.
  if (status < 100 || status > 599) return;
  block_.Add(kRequestClass + static_cast<std::size_t>(status / 100 - 1));
}

void ClientMetrics::upstreamFailure(UpstreamFailure kind) {
  // The enum's value is the offset, so its five kinds map onto the five failure slots.
  block_.Add(kUpstreamFailure + static_cast<std::size_t>(kind));
}

void ClientMetrics::upstreamResponseTime(std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // lower_bound picks the first bound not below the time, so a time equal to a bound lands in that
  // bound's bucket. For example, 0.003 s goes to index 2 (0.005), and anything over 10 s goes to
  // index 12, the extra bucket.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kResponseBounds.begin(), kResponseBounds.end(), seconds) -
      kResponseBounds.begin());
  block_.Add(kResponseBuckets + bucket);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  // The sum is kept as whole microseconds and turned back into seconds in Write. A negative
  // elapsed time adds 0.
  block_.Add(kResponseMicros, static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0)));
}

void ClientMetrics::Write(base::PrometheusText& out) const {
  // An empty tunnel name gives series with no tunnel label.
  const base::MetricLabels tunnel =
      tunnel_name_.empty() ? base::MetricLabels{} : base::MetricLabels{{"tunnel", tunnel_name_}};
  const auto with = [&](const char* name, const char* value) {
    base::MetricLabels labels = tunnel;
    labels.emplace_back(name, value);
    return labels;
  };
  constexpr const char* kBytesHelp =
      "Bytes forwarded: in from visitors to the local service, out from it to visitors.";
  out.Counter("vantro_client_bytes_total", kBytesHelp, with("direction", "in"),
              block_.Sum(kBytesIn));
  out.Counter("vantro_client_bytes_total", kBytesHelp, with("direction", "out"),
              block_.Sum(kBytesOut));
  // Closes first: a scrape racing the loops then never sees more closed than opened.
  const std::uint64_t closed = block_.Sum(kConnClosed);
  // Example: reading closed = 5 and then opened = 4 reports opened as 5, so the active gauge shows
  // 0 instead of wrapping around.
  const std::uint64_t opened = std::max(block_.Sum(kConnOpened), closed);
  out.Counter("vantro_client_connections_opened_total",
              "Visitor connections handed to the client (TCP and WebSocket upgrades).", tunnel,
              opened);
  out.Counter("vantro_client_connections_closed_total", "Visitor connections that ended.", tunnel,
              closed);
  out.Gauge("vantro_client_connections_active", "Visitor connections open now.", tunnel,
            static_cast<std::int64_t>(opened - closed));
  for (std::size_t i = 0; i < kStatusClasses.size(); ++i) {
    out.Counter("vantro_client_http_requests_total",
                "Proxied HTTP requests by the class of the status sent to the visitor.",
                with("class", kStatusClasses[i]), block_.Sum(kRequestClass + i));
  }
  for (std::size_t i = 0; i < kFailureKinds.size(); ++i) {
    out.Counter("vantro_client_upstream_failures_total",
                "Proxied HTTP requests that got no response from the local upstream, by cause.",
                with("kind", kFailureKinds[i]), block_.Sum(kUpstreamFailure + i));
  }
  // Ups and downs land in different shards; one read mid-way may be a down ahead of its up.
  out.Gauge("vantro_client_slots_up", "WebSocket slots to the edge that are open now.", tunnel,
            std::max<std::int64_t>(static_cast<std::int64_t>(block_.Sum(kSlotsUp)), 0));
  out.Counter("vantro_client_slot_reconnects_total",
              "WebSocket slots opened again after the session to the edge was lost.", tunnel,
              block_.Sum(kSlotReconnects));
  out.Counter("vantro_client_auth_failures_total", "Authentication replies that refused a slot.",
              tunnel, block_.Sum(kAuthFailures));
  // One entry per bound plus the overflow bucket, 13 in all, matching the slots reserved in the
  // enum.
  std::array<std::uint64_t, kResponseBounds.size() + 1> buckets{};
  for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] = block_.Sum(kResponseBuckets + i);
  out.Histogram("vantro_client_upstream_response_seconds",
                "Time from a proxied request's start to the local upstream's response head.",
                tunnel, kResponseBounds, buckets,
                static_cast<double>(block_.Sum(kResponseMicros)) / 1e6);
}

// A lease made with a null pointer, like a default one, counts nothing.
SlotUpLease::SlotUpLease(std::shared_ptr<ClientMetrics> metrics) : metrics_(std::move(metrics)) {
  if (metrics_) metrics_->slotUp();
}

void SlotUpLease::release() {
  // The exchange lets only the first of release() and the destructor decrement, even when two
  // threads race.
  if (!metrics_ || released_.exchange(true, std::memory_order_acq_rel)) return;
  metrics_->slotDown();
}

std::shared_ptr<ClientMetrics> ClientMetricsSet::ForTunnel(const std::string& name) {
  // The lock is held across the search and the insert, so two first calls with one new name still
  // share a single object.
  std::lock_guard lock(mu_);
  for (const auto& t : tunnels_) {
    if (t->tunnelName() == name) return t;
  }
  // Kept for the life of the set, so counters for a name add up across every client that asks for
  // it.
  tunnels_.push_back(std::make_shared<ClientMetrics>(name));
  return tunnels_.back();
}

std::string ClientMetricsSet::Text() const {
  std::vector<std::shared_ptr<ClientMetrics>> tunnels;
  {
    std::lock_guard lock(mu_);
    // Copying the pointers under the lock and formatting after it keeps ForTunnel from waiting on
    // a scrape, and the copies keep every object alive meanwhile.
    tunnels = tunnels_;
  }
  base::PrometheusText out;
  for (const auto& t : tunnels) t->Write(out);
  return out.Text();
}

}  // namespace vantro::client
