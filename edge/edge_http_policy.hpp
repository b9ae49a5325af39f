// What an HTTP tunnel's policy lets through: allowed networks, a request rate per visitor, and
// basic authentication checked against a digest. No I/O; the gate is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "protocol/messages.hpp"

namespace vantro::edge {

// The IPv4 address inside an IPv4-mapped IPv6 address; any other address as it is.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// True when `visitor` lies inside one of the ranges, or the list is empty. Entries that are not
// ranges match nothing, so a broken list shuts visitors out rather than letting everyone in.
// IPv4-mapped IPv6 visitors count as their IPv4 address.
bool AddressAllowed(const std::vector<std::string>& cidrs, const boost::asio::ip::address& visitor);

// True when the SHA-256 of the Authorization header's value, in lowercase hex, equals `digest`.
// Compared in constant time, so the digest cannot be guessed byte by byte from timings.
bool BasicAuthMatches(std::string_view digest, std::optional<std::string_view> authorization);

// Fixed windows counted per key: a window opens with the first request after the last one closed,
// and lets `limit` requests through until it closes.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts one request; 0 when it may pass, else the whole seconds until the window closes (at
  // least 1). A refused request is not counted.
  std::int64_t Admit(const std::string& tunnel_id, const std::string& visitor, std::int64_t limit,
                     std::chrono::seconds window, Clock::time_point now);
  void ForgetTunnel(const std::string& tunnel_id);
  std::size_t Size() const;

 private:
  struct Window {
    Clock::time_point ends;
    std::int64_t used = 0;
  };
  void sweepLocked(Clock::time_point now);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Window> windows_;  // by (tunnel, visitor)
  std::size_t sweep_at_ = 1024;  // closed windows are dropped once the table reaches this size
};

struct PolicyVerdict {
  // 0: pass; otherwise 403 (network), 429 (rate) or 401 (credentials).
  int Status = 0;
  std::int64_t RetryAfterSeconds = 0;  // with 429
};

// Applies a tunnel's policy to one visitor request. The checks run in this order: network,
// rate, credentials; so guesses at the password use up the visitor's rate too. The rate is
// counted per tunnel and visitor address, so one busy visitor does not shut out the others.
class PolicyGate {
 public:
  PolicyVerdict Check(const std::string& tunnel_id, const protocol::HTTPPolicy& policy,
                      const boost::asio::ip::address& visitor,
                      std::optional<std::string_view> authorization,
                      RateLimiter::Clock::time_point now = RateLimiter::Clock::now());
  void ForgetTunnel(const std::string& tunnel_id) { limiter_.ForgetTunnel(tunnel_id); }

 private:
  RateLimiter limiter_;
};

}  // namespace vantro::edge
