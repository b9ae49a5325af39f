/*
 * Decides whether one visitor request gets through a tunnel's HTTP policy. Check tests the network
 * first: AddressAllowed unmaps the visitor and InRange compares it bit by bit with each normalised
 * CIDR. It then counts the request in a RateLimiter keyed by tunnel and unmapped address, and last
 * compares the hashed Authorization value with the digest. The limiter's map is shared under its
 * mutex, swept of closed windows as it grows, and emptied per tunnel by ForgetTunnel.
 */
#include "edge/edge_http_policy.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <openssl/crypto.h>

#include "base/encoding.hpp"
#include "protocol/cidr.hpp"

namespace vantro::edge {
namespace {

namespace ip = boost::asio::ip;

// One day; Check clamps any longer window to this.
constexpr std::int64_t kMaxWindowSeconds = 86400;

// The address as 16 bytes (IPv4 in the first four) and its width in bits.
std::pair<std::array<std::uint8_t, 16>, int> BytesOf(const ip::address& a) {
  // Zero-filled, so for IPv4 the twelve unused bytes stay 0; the width returned is what tells the
  // two families apart.
  std::array<std::uint8_t, 16> out{};
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
    return {out, 32};
  }
  return {a.to_v6().to_bytes(), 128};
}

bool InRange(const std::string& cidr, const ip::address& visitor) {
  // The client sends normalised ranges; normalising again costs little and keeps odd but valid
  // spellings working.
  auto normal = protocol::NormalizeHTTPPolicyCIDR(cidr);
  if (!normal) return false;
  const auto slash = normal->rfind('/');
  boost::system::error_code ec;
  const auto network = ip::make_address(normal->substr(0, slash), ec);
  int length = 0;
  const char* end = normal->data() + normal->size();
  if (ec || std::from_chars(normal->data() + slash + 1, end, length).ec != std::errc()) {
    return false;
  }
  const auto [net, net_bits] = BytesOf(network);
  const auto [addr, addr_bits] = BytesOf(visitor);
  // A v4 range never matches a v6 visitor, and the reverse; a mapped visitor was already turned
  // into IPv4 by AddressAllowed.
  if (net_bits != addr_bits || length > net_bits) return false;
  // For /20, bytes 0 and 1 are compared whole; then rest is 4, and the mask 0xff << 4, cut to 8
  // bits, is 0xf0, which compares the top four bits of byte 2.
  for (int i = 0; i < length / 8; ++i) {
    if (net[i] != addr[i]) return false;
  }
  if (const int rest = length % 8; rest != 0) {
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    if ((net[length / 8] & mask) != (addr[length / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

ip::address Unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool AddressAllowed(const std::vector<std::string>& cidrs, const ip::address& visitor) {
  if (cidrs.empty()) return true;
  const auto address = Unmapped(visitor);
  return std::any_of(cidrs.begin(), cidrs.end(),
                     [&](const std::string& cidr) { return InRange(cidr, address); });
}

bool BasicAuthMatches(std::string_view digest, std::optional<std::string_view> authorization) {
  if (!authorization) return false;
  // The hash covers the whole header value, the scheme word included.
  const std::string actual = base::Sha256Hex(*authorization);
  // The digest's length is no secret: only equal lengths are compared, in constant time.
  return digest.size() == actual.size() &&
         CRYPTO_memcmp(digest.data(), actual.data(), actual.size()) == 0;
}

std::int64_t RateLimiter::Admit(const std::string& tunnel_id, const std::string& visitor,
                                std::int64_t limit, std::chrono::seconds window,
                                Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Closed windows are swept before the lookup, so the entry taken next is not pointing into
  // erased nodes.
  if (windows_.size() >= sweep_at_) sweepLocked(now);
  auto& w = windows_[{tunnel_id, visitor}];
  // An entry just created, or one whose window has closed, starts a new window from now with a
  // count of 0.
  if (w.ends <= now) w = {now + window, 0};
  if (w.used >= limit) {
    // Seconds are rounded up: 2.3 s left gives 3.
    const auto left = std::chrono::ceil<std::chrono::seconds>(w.ends - now).count();
    return std::max<std::int64_t>(left, 1);
  }
  ++w.used;
  return 0;
}

void RateLimiter::sweepLocked(Clock::time_point now) {
  std::erase_if(windows_, [now](const auto& entry) { return entry.second.ends <= now; });
  // Sweeping again only once the table has doubled keeps the cost per request constant.
  sweep_at_ = std::max<std::size_t>(1024, windows_.size() * 2);
}

void RateLimiter::ForgetTunnel(const std::string& tunnel_id) {
  std::lock_guard lock(mu_);
  // The map is ordered by (tunnel, visitor), so a tunnel's entries sit together, starting at the
  // pair with the smallest visitor string "".
  auto first = windows_.lower_bound({tunnel_id, std::string()});
  auto last = first;
  while (last != windows_.end() && last->first.first == tunnel_id) ++last;
  windows_.erase(first, last);
}

std::size_t RateLimiter::Size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

PolicyVerdict PolicyGate::Check(const std::string& tunnel_id, const protocol::HTTPPolicy& policy,
                                const ip::address& visitor,
                                std::optional<std::string_view> authorization,
                                RateLimiter::Clock::time_point now) {
  // A refused network gets a 403 before the rate is touched, so it uses up none of the count.
  if (!AddressAllowed(policy.AllowCIDRs, visitor)) return {403, 0};
  // Only a complete limit counts; the window is held to what clients may ask for, which also
  // keeps the clock arithmetic far from overflow.
  if (policy.RateLimitCount > 0 && policy.RateLimitWindowS > 0) {
    // A window asked for as 172800 s is held to 86400 s.
    const std::chrono::seconds window(std::min(policy.RateLimitWindowS, kMaxWindowSeconds));
    const auto wait = limiter_.Admit(tunnel_id, Unmapped(visitor).to_string(),
                                     policy.RateLimitCount, window, now);
    if (wait > 0) return {429, wait};
  }
  // An empty digest means the policy asks for no credentials.
  if (!policy.BasicAuthSHA256.empty() && !BasicAuthMatches(policy.BasicAuthSHA256, authorization)) {
    return {401, 0};
  }
  // A default verdict has Status 0, which means pass.
  return {};
}

}  // namespace vantro::edge
