/*
 * Holds the process-wide service endpoints. ResolveEndpoints lays trimmed environment overrides
 * over the compiled defaults, and LoadEndpoints or SetEndpoints installs a result into
 * g_endpoints. Each getter copies one field out under g_mu, and if nothing was installed yet, it
 * resolves the endpoints on first use.
 */
#include "config/endpoints.hpp"

#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/env.hpp"
#include "base/go_text.hpp"

namespace vantro::config {
namespace {

bool isLoopbackHost(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return base::AsciiLower(u.encoded_host()) == "localhost";
    default:
      return false;
  }
}

std::optional<std::string> processEnv(const std::string& name) {
  return base::LookupEnv(name.c_str());
}

// Returns the trimmed value of a set, non-empty variable.
std::optional<std::string> override(const EnvLookup& lookup, const std::string& name) {
  auto v = lookup(name);
  if (!v) return std::nullopt;
  std::string trimmed = base::TrimSpace(*v);
  // A value of only whitespace counts as unset.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::mutex g_mu;
std::optional<Endpoints> g_endpoints;

// Callers must hold g_mu. A failed resolution here installs the defaults, so later reads never
// retry the environment.
const Endpoints& installedLocked() {
  if (!g_endpoints) {
    auto resolved = ResolveEndpoints(processEnv);
    g_endpoints = resolved ? *resolved : DefaultEndpoints();
  }
  return *g_endpoints;
}

}  // namespace

Endpoints DefaultEndpoints() {
  return Endpoints{VANTRO_DEFAULT_SITE_ORIGIN, VANTRO_DEFAULT_APP_ORIGIN,
                   VANTRO_DEFAULT_PUBLIC_DOMAIN, VANTRO_DEFAULT_SUPPORT_EMAIL};
}

Result<std::string> ParseServiceOrigin(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return Failf("{:?} is not a valid origin", text);
  }
  const boost::urls::url_view& u = *parsed;
  const std::string scheme = base::AsciiLower(u.scheme());
  if (scheme != "https" && scheme != "http") {
    return Failf("{:?} must use https", text);
  }
  if (u.has_userinfo() || u.has_query() || u.has_fragment() ||
      (!u.encoded_path().empty() && u.encoded_path() != "/")) {
    return Failf("{:?} must be an origin (scheme, host and optional port only)", text);
  }
  if (u.has_port() && (u.port().empty() || u.port_number() == 0)) {
    return Failf("{:?} has an invalid port", text);
  }
  if (scheme == "http" && !isLoopbackHost(u)) {
    return Failf("{:?} must use https (plain http is allowed only on a loopback host)", text);
  }
  return scheme + "://" + std::string(u.encoded_host_and_port());
}

Result<Endpoints> ResolveEndpoints(const EnvLookup& lookup) {
  Endpoints e = DefaultEndpoints();
  for (auto [name, field] : {std::pair{"VANTRO_SITE_ORIGIN", &e.SiteOrigin},
                             std::pair{"VANTRO_APP_ORIGIN", &e.AppOrigin}}) {
    if (auto v = override(lookup, name)) {
      auto origin = ParseServiceOrigin(*v);
      // The first invalid origin ends resolution, and its error is prefixed with the variable's
      // name.
      if (!origin) return Wrap(name, std::move(origin.error()));
      *field = std::move(*origin);
    }
  }
  // The public domain is only trimmed, never checked, and SupportEmail keeps its default.
  if (auto v = override(lookup, "VANTRO_PUBLIC_DOMAIN")) e.PublicDomain = std::move(*v);
  return e;
}

Status LoadEndpoints() {
  auto resolved = ResolveEndpoints(processEnv);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  SetEndpoints(std::move(*resolved));
  return Ok();
}

void SetEndpoints(Endpoints endpoints) {
  std::lock_guard lock(g_mu);
  // Replaces any value, including one resolved lazily, so later reads see only these.
  g_endpoints = std::move(endpoints);
}

std::string SiteOrigin() {
  std::lock_guard lock(g_mu);
  return installedLocked().SiteOrigin;
}

std::string AppOrigin() {
  std::lock_guard lock(g_mu);
  return installedLocked().AppOrigin;
}

std::string PublicDomain() {
  std::lock_guard lock(g_mu);
  return installedLocked().PublicDomain;
}

std::string SupportEmail() {
  std::lock_guard lock(g_mu);
  return installedLocked().SupportEmail;
}

}  // namespace vantro::config
