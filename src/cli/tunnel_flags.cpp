/*
 * Parses --basic-auth, picks the inspector's bind address and builds the Flag entries that the
 * tunnel commands share. Each flag builder returns the flag's long name, short letter (0 for
 * none), target pointer and help text.
 */
#include "cli/tunnel_flags.hpp"

#include <fmt/format.h>

#include "config/endpoints.hpp"

namespace vantro::cli {

// Splits at the first colon, so "u:p:q" gives user "u" and password "p:q". ":p", "u:" and a value
// with no colon are rejected. An empty value means no auth and returns an empty pair.
Result<std::pair<std::string, std::string>> parseBasicAuthFlag(std::string_view text) {
  if (text.empty()) return std::pair<std::string, std::string>{};
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon == text.size() - 1) {
    return Fail("--basic-auth must be user:password", ErrorKind::Invalid);
  }
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

// No flag at all gives an empty address. Either --inspector or --inspector-addr turns the
// inspector on, and the default address is used only when no address was given.
std::string inspectorAddress(bool inspector, const std::string& inspector_addr) {
  if (!inspector && inspector_addr.empty()) return {};
  return inspector_addr.empty() ? std::string(kDefaultInspectorAddr) : inspector_addr;
}

Flag nameFlag(std::string* target) {
  return {"name", 'n', target, "Tunnel label (free-form, shown in dashboard)"};
}

// The example name appears twice in the help text, for example "docs → docs." followed by the
// public domain.
Flag subdomainFlag(std::string* target, std::string_view example) {
  return {"subdomain", 's', target,
          fmt::format("Pin to a subdomain you own (e.g. {0} → {0}.{1})", example,
                      config::PublicDomain())};
}

Flag domainFlag(std::string* target) {
  return {
      "domain", 'd', target,
      fmt::format("Pin to a verified custom domain (Apex plan, e.g. {})", kExampleCustomDomain)};
}

Flag strictSubdomainFlag(bool* target) {
  return {"strict-subdomain", 0, target,
          "Exit non-zero if --subdomain/--domain isn't reserved (default: warn + use random)"};
}

Flag qrFlag(bool* target) {
  return {"qr", 0, target, "Print a QR code of the public link (on a terminal only)"};
}

Flag inspectorFlag(bool* target) {
  return {"inspector", 0, target,
          "Enable the local request inspector UI (default bind 127.0.0.1:4040)"};
}

Flag inspectorAddrFlag(std::string* target) {
  return {"inspector-addr", 0, target,
          "Custom bind address for the inspector UI (implies --inspector)"};
}

Flag metricsAddrFlag(std::string* target) {
  return {"metrics-addr", 0, target,
          "Serve Prometheus metrics at /metrics on host:port (empty host: 127.0.0.1)"};
}

Flag basicAuthFlag(std::string* target) {
  return {"basic-auth", 0, target,
          "Require HTTP basic auth at the tunnel edge, format user:password"};
}

}  // namespace vantro::cli
