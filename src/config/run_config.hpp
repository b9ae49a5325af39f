// The run configuration file (format version 2): several HTTP tunnels kept up at once, each with
// its own upstream or static directory, slot pool and edge policy. A loaded record is fully
// normalised, so its users never trim or re-check a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vantro::config {

struct StaticConfig {
  std::string Root;                        // root; relative to the working directory
  bool SPA = false;                        // spa
  std::string CacheControl;                // cache_control; "" sets none
  std::vector<std::string> Precompressed;  // precompressed; "br" / "gzip", in order

  // Trims the root and checks that it is a readable directory; checks the Cache-Control value
  // and normalises the precompressed list. Leaves the record as it was on failure.
  Status normalizeAndValidate();

  bool operator==(const StaticConfig&) const = default;
};

struct RateLimitConfig {
  std::int64_t Requests = 0;          // requests per window
  std::chrono::nanoseconds Window{};  // window

  bool operator==(const RateLimitConfig&) const = default;
};

// The credentials named by a tunnel's basic_auth_env; both empty when it names none.
struct BasicAuthCredentials {
  std::string user;
  std::string password;
};

struct RunTunnelConfig {
  std::string Name;                          // name; unique in the file
  std::string Subdomain;                     // subdomain
  std::string Domain;                        // domain
  std::int64_t PoolSize = 0;                 // pool_size; 0 is "not set"
  bool StrictSubdomain = false;              // strict_subdomain
  std::string Upstream;                      // upstream; exclusive with Static
  std::optional<StaticConfig> Static;        // static
  std::string Host;                          // host; Host header the edge sends upstream
  std::string BasicAuthEnv;                  // basic_auth_env
  std::vector<std::string> AllowCIDRs;       // allow_cidrs
  std::optional<RateLimitConfig> RateLimit;  // rate_limit

  // Reads the variable named by BasicAuthEnv now: the credentials are never kept in the record.
  Result<BasicAuthCredentials> ResolveBasicAuth() const;

  bool operator==(const RunTunnelConfig&) const = default;
};

struct RunConfig {
  std::int64_t Version = 0;              // version; only 2 is accepted
  std::string Server;                    // server; "" when the file names none
  std::string InspectorAddr;             // inspector_addr; "" means no inspector
  std::string MetricsAddr;               // metrics_addr; "" means no /metrics endpoint
  std::vector<RunTunnelConfig> Tunnels;  // tunnels, in file order

  // Normalises every value in place and checks the whole record, stopping at the first failure;
  // on failure the record is left as it was. Warns on standard error about an inspector that
  // listens beyond loopback.
  Status NormalizeAndValidate();

  bool operator==(const RunConfig&) const = default;
};

// Reads the file strictly (unknown and repeated keys are errors), then normalises and validates.
Result<RunConfig> LoadRunConfig(const std::string& path);
// LoadRunConfig's reading and checking, from the file's text.
Result<RunConfig> ParseRunConfig(const std::string& content);

// The origin a server text names: trimmed, with "://", accepted by the upstream parser, and
// given as lower-cased scheme, "://" and the authority as written.
Result<std::string> NormalizeServerOrigin(std::string_view text);

}  // namespace vantro::config
