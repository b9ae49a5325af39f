/*
 * Loads the version 2 run file in two stages. In the first stage, the text is parsed as exactly
 * one YAML document, and the version key is read on its own. In the second stage, the whole file
 * is read strictly through tables of field readers bound to the record's members.
 * NormalizeAndValidate then checks and rewrites a copy of the record: the server, the two listen
 * addresses, and then each tunnel in file order, with a shared set of names. The copy replaces the
 * original only when every check passes, so a failure leaves the record untouched.
 */
#include "config/run_config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/go_text.hpp"
#include "config/listen_addr.hpp"
#include "config/metrics_addr.hpp"
#include "config/precompressed.hpp"
#include "config/upstream.hpp"
#include "config/yaml_fields.hpp"
#include "protocol/cidr.hpp"

namespace vantro::config {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVersionOne =
    "run config version 1 uses a shared pool; set version: 2 and move pool_size into each tunnel";
constexpr std::string_view kServerNotOrigin = "server must be an HTTP(S) origin URL";
constexpr std::int64_t kMaxPoolSize = 8;

// Formats the message and tags it as an Invalid error, so each check below can return it directly.
template <typename... Args>
std::unexpected<Error> invalid(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(fmt::format(f, std::forward<Args>(args)...), ErrorKind::Invalid);
}

// --- reading ---------------------------------------------------------------------------------

// A mapping value that may be left out: absent or null means none.
template <typename T>
FieldReader optionalRecord(std::optional<T>& out, FieldReaders (*fields)(T&)) {
  // The reader holds `out` by reference, so the optional must outlive it. An absent key never
  // calls the reader and leaves `out` as it was. An explicit null clears it.
  return [&out, fields](const YAML::Node& value, const std::string& where) -> Status {
    if (value.IsNull()) {
      out.reset();
      return Ok();
    }
    T record;
    // The readers are bound to the local record, so a failed read leaves `out` unchanged.
    if (auto read = ReadMapping(value, where, fields(record), UnknownKeys::Refuse); !read) {
      return read;
    }
    out = std::move(record);
    return Ok();
  };
}

FieldReaders staticFields(StaticConfig& s) {
  return {{"root", TextField(s.Root)},
          {"spa", BooleanField(s.SPA)},
          {"cache_control", TextField(s.CacheControl)},
          {"precompressed", TextListField(s.Precompressed)}};
}

FieldReaders rateLimitFields(RateLimitConfig& r) {
  return {{"requests", IntegerField(r.Requests)}, {"window", DurationField(r.Window)}};
}

FieldReaders tunnelFields(RunTunnelConfig& t) {
  return {{"name", TextField(t.Name)},
          {"subdomain", TextField(t.Subdomain)},
          {"domain", TextField(t.Domain)},
          {"pool_size", IntegerField(t.PoolSize)},
          {"strict_subdomain", BooleanField(t.StrictSubdomain)},
          {"upstream", TextField(t.Upstream)},
          {"static", optionalRecord(t.Static, &staticFields)},
          {"host", TextField(t.Host)},
          {"basic_auth_env", TextField(t.BasicAuthEnv)},
          {"allow_cidrs", TextListField(t.AllowCIDRs)},
          {"rate_limit", optionalRecord(t.RateLimit, &rateLimitFields)}};
}

// Builds the reader table on each call; every entry writes straight into `c`.
Status readRunConfig(const YAML::Node& root, RunConfig& c) {
  return ReadDocument(
      root,
      {{"version", IntegerField(c.Version)},
       {"server", TextField(c.Server)},
       {"inspector_addr", TextField(c.InspectorAddr)},
       {"metrics_addr", TextField(c.MetricsAddr)},
       {"tunnels",
        [&c](const YAML::Node& value, const std::string& where) {
          // Tunnels are collected locally and stored only when the whole list reads, so a bad item
          // leaves c.Tunnels unchanged.
          std::vector<RunTunnelConfig> tunnels;
          auto read =
              ReadList(value, where, [&tunnels](const YAML::Node& item, const std::string& at) {
                // The readers bound to the new element are used and dropped within this call,
                // before the next emplace_back can move the vector's elements.
                return ReadMapping(item, at, tunnelFields(tunnels.emplace_back()),
                                   UnknownKeys::Refuse);
              });
          if (!read) return read;
          c.Tunnels = std::move(tunnels);
          return Ok();
        }}},
      UnknownKeys::Refuse);
}

// --- checking --------------------------------------------------------------------------------

}  // namespace

Result<std::string> NormalizeServerOrigin(std::string_view text) {
  const std::string server = base::TrimSpace(text);
  if (server.find("://") == std::string::npos) {
    return Fail(std::string(kServerNotOrigin), ErrorKind::Invalid);
  }
  auto parsed = ParseHTTPUpstream(server);
  if (!parsed) return Wrap(kServerNotOrigin, std::move(parsed).error());
  return parsed->target;
}

namespace {

// An empty or all-space server is accepted and stored as "".
Status normalizeServer(std::string& server) {
  server = base::TrimSpace(server);
  if (server.empty()) return Ok();
  auto origin = NormalizeServerOrigin(server);
  if (!origin) return std::unexpected(std::move(origin).error());
  server = std::move(*origin);
  return Ok();
}

// A local listen address of the file: trimmed, checked, and a warning on standard error when
// `loopback` says it reaches beyond this machine (`exposed` is what the network can then read).
Status normalizeListenAddr(std::string& addr, std::string_view field,
                           bool (*loopback)(std::string_view), std::string_view exposed) {
  addr = base::TrimSpace(addr);
  if (addr.empty()) return Ok();
  // The field name prefixes the validator's reason.
  if (auto ok = validateTCPListenAddr(addr); !ok) return Wrap(field, ok.error());
  // A non-loopback address only produces a warning; the load still succeeds.
  if (!loopback(addr)) {
    fmt::print(stderr, "Warning: {} {} is not loopback; {}\n", field, addr, exposed);
  }
  return Ok();
}

// Checks one tunnel; `names` holds the names of the tunnels before it.
Status normalizeTunnel(RunTunnelConfig& t, std::size_t index, std::set<std::string>& names) {
  // The index in the error is the tunnel's zero-based position, because a tunnel without a name
  // has nothing else to identify it by.
  t.Name = base::TrimSpace(t.Name);
  if (t.Name.empty()) return invalid("tunnel {}: name is required", index);
  const std::string name = base::Quote(t.Name);
  // Names are compared after trimming, so " web" and "web" clash.
  if (!names.insert(t.Name).second) return invalid("tunnel {}: duplicate name", name);
  // Zero passes here as "not set", so only negatives and values above 8 are refused.
  if (t.PoolSize < 0 || t.PoolSize > kMaxPoolSize) {
    return invalid("tunnel {}: pool_size must be between 1 and 8 when set", name);
  }
  t.Subdomain = base::TrimSpace(t.Subdomain);
  t.Domain = base::TrimSpace(t.Domain);
  t.Host = base::TrimSpace(t.Host);
  t.BasicAuthEnv = base::TrimSpace(t.BasicAuthEnv);
  // Host is checked after trimming.
  if (auto ok = validateSingleLine("host", t.Host); !ok) {
    return Wrap(fmt::format("tunnel {}", name), ok.error());
  }

  t.Upstream = base::TrimSpace(t.Upstream);
  // The two sides are equal when both are given or neither is. An empty upstream with no static
  // block fails, and so does a non-empty upstream with one.
  if (t.Upstream.empty() == !t.Static.has_value()) {
    return invalid("tunnel {}: exactly one of upstream or static is required", name);
  }
  if (t.Static) {
    if (auto ok = t.Static->normalizeAndValidate(); !ok) {
      return Wrap(fmt::format("tunnel {}: static", name), ok.error());
    }
  } else {
    // The upstream is replaced by its normal form, for example "3000" becomes "localhost:3000".
    auto parsed = ParseHTTPUpstream(t.Upstream);
    if (!parsed) return Wrap(fmt::format("tunnel {}: upstream", name), std::move(parsed).error());
    t.Upstream = parsed->target;
  }

  // Each entry is replaced by the normalised CIDR, so later users see one spelling.
  for (std::size_t j = 0; j < t.AllowCIDRs.size(); ++j) {
    // The parser's reason would only repeat the entry back; the index says which one.
    auto cidr = protocol::NormalizeHTTPPolicyCIDR(t.AllowCIDRs[j]);
    if (!cidr) return invalid("tunnel {}: allow_cidrs[{}]: invalid CIDR", name, j);
    t.AllowCIDRs[j] = std::move(*cidr);
  }

  if (t.RateLimit) {
    if (t.RateLimit->Requests < 1) {
      return invalid("tunnel {}: rate_limit.requests must be positive", name);
    }
    // Both bounds are inclusive: exactly 1s and exactly 24h pass.
    if (t.RateLimit->Window < 1s || t.RateLimit->Window > 24h) {
      return invalid("tunnel {}: rate_limit.window must be between 1s and 24h", name);
    }
  }

  // The credentials are resolved only to prove that the variable is set and well formed. The
  // result is dropped, so the variable is read again when used.
  auto credentials = t.ResolveBasicAuth();
  if (!credentials) return std::unexpected(std::move(credentials).error());
  return Ok();
}

}  // namespace

// Works on a copy and assigns it back only at the end, so any failure leaves this record as it
// was.
Status StaticConfig::normalizeAndValidate() {
  StaticConfig s = *this;
  s.Root = base::TrimSpace(s.Root);
  // CacheControl is checked as written; only Root is trimmed.
  if (s.Root.empty()) return Fail("root is required", ErrorKind::Invalid);
  struct stat info {};
  // stat follows symlinks, so a link to a directory passes. errno is read right after the failed
  // call.
  if (::stat(s.Root.c_str(), &info) != 0) {
    return Wrap("root is not accessible", base::OSError("stat", s.Root, errno));
  }
  if (!S_ISDIR(info.st_mode)) return Fail("root must be a directory", ErrorKind::Invalid);
  if (auto ok = validateSingleLine("cache_control", s.CacheControl); !ok) return ok;
  auto formats = NormalizePrecompressed(s.Precompressed);
  if (!formats) return std::unexpected(std::move(formats).error());
  s.Precompressed = std::move(*formats);
  *this = std::move(s);
  return Ok();
}

// Splits at the first colon, so "a:b:c" gives user "a" and password "b:c". A missing colon, an
// empty user or an empty password fails. The errors name the variable, never its value.
Result<BasicAuthCredentials> RunTunnelConfig::ResolveBasicAuth() const {
  if (BasicAuthEnv.empty()) return BasicAuthCredentials{};
  const auto value = base::LookupEnv(BasicAuthEnv.c_str());
  if (!value) {
    return invalid("tunnel {}: basic_auth_env {} is not set", base::Quote(Name),
                   base::Quote(BasicAuthEnv));
  }
  const auto colon = value->find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == value->size()) {
    return invalid("tunnel {}: basic_auth_env {} must contain user:password", base::Quote(Name),
                   base::Quote(BasicAuthEnv));
  }
  return BasicAuthCredentials{value->substr(0, colon), value->substr(colon + 1)};
}

Status RunConfig::NormalizeAndValidate() {
  // Version 1 gets its own message, which explains how to convert the file. Every other value
  // except 2 fails with the number it holds.
  if (Version == 1) return Fail(std::string(kVersionOne), ErrorKind::Invalid);
  if (Version != 2) return invalid("unsupported run config version {}", Version);
  // The checks run on a copy in the order server, inspector, metrics, tunnels, and stop at the
  // first failure.
  RunConfig c = *this;
  if (auto ok = normalizeServer(c.Server); !ok) return ok;
  if (auto ok = normalizeListenAddr(
          c.InspectorAddr, "inspector_addr", IsLoopbackListenAddr,
          "captured requests (including auth headers) are readable from the network");
      !ok) {
    return ok;
  }
  if (auto ok = normalizeListenAddr(c.MetricsAddr, "metrics_addr", IsLoopbackMetricsAddr,
                                    kMetricsExposure);
      !ok) {
    return ok;
  }
  // An empty list and an absent list are both refused here.
  if (c.Tunnels.empty()) return Fail("at least one tunnel is required", ErrorKind::Invalid);
  std::set<std::string> names;
  for (std::size_t i = 0; i < c.Tunnels.size(); ++i) {
    if (auto ok = normalizeTunnel(c.Tunnels[i], i, names); !ok) return ok;
  }
  *this = std::move(c);
  return Ok();
}

// A read failure is wrapped separately from parse failures, so the message tells which stage
// failed.
Result<RunConfig> LoadRunConfig(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content) return Wrap("failed to read run config file", std::move(content).error());
  return ParseRunConfig(*content);
}

Result<RunConfig> ParseRunConfig(const std::string& content) {
  auto root = ParseYamlDocument(content, LaterDocuments::Refuse);
  if (!root) return Wrap("failed to parse run config file", std::move(root).error());

  // The version alone first, so that an old file gets the way to convert it rather than
  // complaints about its keys.
  std::int64_t version = 0;
  // Ignoring unknown keys here means a version 1 file is not reported for keys it holds that
  // version 2 lacks.
  if (auto read = ReadDocument(*root, {{"version", IntegerField(version)}}, UnknownKeys::Ignore);
      !read) {
    return Wrap("failed to parse run config file", std::move(read).error());
  }
  // Only version 1 is refused early. Any other unsupported value goes through the strict read and
  // is then refused by NormalizeAndValidate.
  if (version == 1) return Fail(std::string(kVersionOne), ErrorKind::Invalid);

  RunConfig config;
  // The document is read a second time, strictly, into a fresh record.
  if (auto read = readRunConfig(*root, config); !read) {
    return Wrap("failed to parse run config file", std::move(read).error());
  }
  if (auto ok = config.NormalizeAndValidate(); !ok) return std::unexpected(std::move(ok).error());
  return config;
}

}  // namespace vantro::config
