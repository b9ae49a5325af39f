/*
 * Makes the identifiers and pool sizes used across tunnel clients: random hex, with a time or
 * counter fallback when randomness fails, and a pool size taken from configuration, then
 * VANTRO_POOL_SIZE, then the default, capped at kMaxPoolSize.
 */
#include "client/identifiers.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/random.hpp"

namespace vantro::client {
namespace {

// Shared by every client in the process; only uniqueness matters, hence relaxed increments.
std::atomic<std::uint64_t> g_request_counter{0};

// A whole decimal integer with an optional sign and nothing around it (like Go's strconv.Atoi).
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  // The sign is handled here so that from_chars reads digits; "-12" parses as 12 and returns -12.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Any trailing text fails the whole parse: "8x" and "8 " give none rather than 8.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::string generateClientID() {
  if (auto hex = base::RandomHex(16)) return "vantro-" + *hex;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("vantro-{}",
                     std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::string generateRequestID() {
  // fetch_add returns the old value, so the first ID uses n = 1.
  const std::uint64_t n = g_request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (auto hex = base::RandomHex(6)) return fmt::format("req_{}_{}", n, *hex);
  return fmt::format("req_{}", n);
}

std::int64_t clampPoolSize(std::int64_t n) {
  return n > kMaxPoolSize ? kMaxPoolSize : n;
}

std::int64_t resolvePoolSize(std::int64_t configured) {
  // Zero or negative means unset and falls through to the environment.
  if (configured > 0) return clampPoolSize(configured);
  if (auto env = base::LookupEnv("VANTRO_POOL_SIZE")) {
    // An environment value of 0, a negative one or an unreadable one falls to the default; "20"
    // becomes 8 after the clamp.
    if (auto n = ParseDecimal(*env); n && *n > 0) return clampPoolSize(*n);
  }
  return kDefaultPoolSize;
}

}  // namespace vantro::client
