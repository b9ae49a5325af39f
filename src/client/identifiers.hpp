// Identities and sizes shared by every tunnel client: the client identity sent with each
// authentication, the request identifier of every control message, and the pool size rule.
#pragma once

#include <cstdint>
#include <string>

namespace vantro::client {

// Largest number of WebSocket slots one client holds.
inline constexpr std::int64_t kMaxPoolSize = 8;
// Slots when neither the configuration nor VANTRO_POOL_SIZE says otherwise.
inline constexpr std::int64_t kDefaultPoolSize = 4;

// "vantro-" and 32 lowercase hex digits; "vantro-<unix nanoseconds>" without randomness.
std::string generateClientID();

// "req_<n>_<12 hex digits>" with a process-wide counter n starting at 1; "req_<n>" without
// randomness.
std::string generateRequestID();

// At most kMaxPoolSize.
std::int64_t clampPoolSize(std::int64_t n);

// A configured size above 0, else VANTRO_POOL_SIZE when it is a decimal integer above 0, else
// kDefaultPoolSize; never more than kMaxPoolSize.
std::int64_t resolvePoolSize(std::int64_t configured);

}  // namespace vantro::client
