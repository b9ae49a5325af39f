/*
 * Settles the run command's server origin and each tunnel's default pool size. For each value the
 * command line comes first, then the VANTRO_SERVER_URL or VANTRO_POOL_SIZE environment variable,
 * then the run file. resolveRunSettings normalizes cfg.Server before it calls
 * resolveRunTunnelPoolSizes, so a bad server stops the run before any pool size is filled in.
 */
#include "cli/run_settings.hpp"

#include <charconv>

#include "base/env.hpp"
#include "config/endpoints.hpp"

namespace vantro::cli {

Status validateRunPoolSize(std::int64_t size) {
  if (size < 1 || size > 8) return Fail("pool size must be between 1 and 8");
  return Ok();
}

Result<std::string> normalizeRunServer(std::string_view text) {
  return config::NormalizeServerOrigin(text);
}

// A flag set to 0 keeps the fallback at 1 and also skips the environment variable. Tunnels whose
// PoolSize is non-zero keep their own value and are not validated here.
Status resolveRunTunnelPoolSizes(const GlobalOptions& global, config::RunConfig& cfg) {
  std::int64_t fallback = 1;
  if (global.pool_size_changed) {
    if (global.pool_size != 0) {
      if (auto valid = validateRunPoolSize(global.pool_size); !valid) return valid;
      fallback = global.pool_size;
    }
  } else if (const std::string env =
                 base::TrimSpace(base::LookupEnv("VANTRO_POOL_SIZE").value_or(""));
             !env.empty()) {
    std::int64_t size = 0;
    const char* end = env.data() + env.size();
    // One leading '+' is allowed. "+4" parses to 4, while "+", "4x" and "-2" are all rejected.
    const char* digits = env.data() + (env.front() == '+' ? 1 : 0);
    const auto [rest, ec] = std::from_chars(digits, end, size);
    if (ec != std::errc() || rest != end || digits == end) {
      return Fail("VANTRO_POOL_SIZE must be a number from 1 to 8");
    }
    if (auto valid = validateRunPoolSize(size); !valid) return valid;
    fallback = size;
  }
  for (auto& tunnel : cfg.Tunnels) {
    if (tunnel.PoolSize == 0) tunnel.PoolSize = fallback;
  }
  return Ok();
}

Status resolveRunSettings(const GlobalOptions& global, config::RunConfig& cfg) {
  std::string server;
  if (global.server_changed) {
    server = global.server;  // even when empty
  } else if (std::string env = base::TrimSpace(base::LookupEnv("VANTRO_SERVER_URL").value_or(""));
             !env.empty()) {
    server = std::move(env);
  } else {
    server = cfg.Server;
  }
  // A blank server from any source, including an explicit empty flag, falls back to the site
  // origin.
  if (base::TrimSpace(server).empty()) server = config::SiteOrigin();
  auto normalized = normalizeRunServer(server);
  if (!normalized) return std::unexpected(normalized.error());
  cfg.Server = std::move(*normalized);
  return resolveRunTunnelPoolSizes(global, cfg);
}

}  // namespace vantro::cli
