// Traffic counters of one tunnel on the client side, kept across the clients a driver makes for
// it, and the set of them that a /metrics scrape reads. The data path only adds to per-thread
// shards (base/metric_counters.hpp); nothing here takes a lock until a scrape.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/metric_counters.hpp"

namespace vantro::base {
class PrometheusText;
}

namespace vantro::client {

// Why a request to the local upstream failed.
enum class UpstreamFailure { Refused, NoHost, Timeout, InvalidRequest, Other };

class ClientMetrics {
 public:
  // Upper bounds of the upstream response time histogram, in seconds.
  static constexpr std::array<double, 12> kResponseBounds = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};

  explicit ClientMetrics(std::string tunnel_name);
  const std::string& tunnelName() const { return tunnel_name_; }

  // Bytes from the edge to the local service, and back.
  void bytesIn(std::size_t n) { block_.Add(kBytesIn, n); }
  void bytesOut(std::size_t n) { block_.Add(kBytesOut, n); }
  void connectionOpened() { block_.Add(kConnOpened); }
  void connectionClosed() { block_.Add(kConnClosed); }
  // A proxied request's final status; one outside 100..599 is not counted.
  void request(int status);
  void upstreamFailure(UpstreamFailure kind);
  void upstreamResponseTime(std::chrono::nanoseconds elapsed);
  void slotUp() { block_.Add(kSlotsUp); }
  void slotDown() { block_.Sub(kSlotsUp); }
  void slotReconnect() { block_.Add(kSlotReconnects); }
  void authFailure() { block_.Add(kAuthFailures); }

  // True for every session after the first of this tunnel: its slots are reconnects.
  bool beginSession() { return sessions_.fetch_add(1, std::memory_order_relaxed) > 0; }

  void Write(base::PrometheusText& out) const;

 private:
  enum : std::size_t {
    kBytesIn,
    kBytesOut,
    kConnOpened,
    kConnClosed,
    kRequestClass,  // 1xx .. 5xx: five counters
    kUpstreamFailure = kRequestClass + 5,
    kSlotsUp = kUpstreamFailure + 5,
    kSlotReconnects,
    kAuthFailures,
    kResponseBuckets,  // one per bound and one for the rest
    kResponseMicros = kResponseBuckets + kResponseBounds.size() + 1,
    kCount,
  };

  const std::string tunnel_name_;
  base::CounterBlock block_;
  std::atomic<std::uint64_t> sessions_{0};
};

// Counts a slot as up from its start until release() or its end, whichever comes first.
class SlotUpLease {
 public:
  SlotUpLease() = default;
  explicit SlotUpLease(std::shared_ptr<ClientMetrics> metrics);
  ~SlotUpLease() { release(); }
  SlotUpLease(const SlotUpLease&) = delete;
  SlotUpLease& operator=(const SlotUpLease&) = delete;
  // Once only; any thread.
  void release();

 private:
  std::shared_ptr<ClientMetrics> metrics_;
  std::atomic<bool> released_{false};
};

// The tunnels of one process that a scrape reports, in the order they were first asked for.
class ClientMetricsSet {
 public:
  // The counters of a tunnel name, made on first use; the same object for the same name.
  std::shared_ptr<ClientMetrics> ForTunnel(const std::string& name);
  // The exposition text of every tunnel.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ClientMetrics>> tunnels_;
};

}  // namespace vantro::client
