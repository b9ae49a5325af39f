// HTTP tunnels: the edge policy a tunnel asks for (Host rewrite, basic-auth digest, allowed
// networks, rate limit) with its checks, and the per-tunnel runtime that says how the client
// reaches the upstream for proxied requests and raw WebSocket connections.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/messages.hpp"

namespace vantro::client {

// How to open a raw connection to the upstream.
struct websocketUpstream {
  std::string scheme;         // "http" or "https"
  std::string dialAddr;       // host:port, port always present
  std::string host;           // authority as written in a URL upstream, else the dial address
  std::string tlsServerName;  // bare host name (no port, no brackets) for SNI and verification
  bool operator==(const websocketUpstream&) const = default;
};

// Kept in every HTTP tunnel; read on every visitor request.
struct httpTunnelRuntime {
  std::string upstream;   // as passed to creation; the base of request URLs
  std::string healthKey;  // the upstream's dial address: key of local-service reports
  websocketUpstream websocket;
  // The upstream as the start of request URLs ("http://app:3000"); empty when it makes none.
  std::string urlBase;
  bool operator==(const httpTunnelRuntime&) const = default;
};

struct HTTPCreateOptions {
  std::string Upstream;
  std::string Name;
  std::string SubDomain;
  std::string CustomDomain;
  std::optional<protocol::HTTPPolicy> HTTPPolicy;
};

// A copy of `policy` with its networks normalised, or none when it asks for nothing.
Result<std::optional<protocol::HTTPPolicy>> normalizeHTTPPolicy(
    const std::optional<protocol::HTTPPolicy>& policy);
Status validateHostRewrite(std::string_view text);
bool validHostRewriteName(std::string_view name);
Result<websocketUpstream> parseWebSocketUpstream(std::string_view upstream);
Result<httpTunnelRuntime> newHTTPTunnelRuntime(std::string_view upstream);
// The URL for a request path on an origin upstream ("app:3000" + "/a?b=1").
Result<std::string> buildHTTPUpstreamURL(std::string_view upstream, std::string_view path);
// The same for a tunnel's upstream, checked once at creation.
Result<std::string> requestURLFor(const httpTunnelRuntime& runtime, std::string_view path);

// SHA-256, as 64 lowercase hex digits, of the Authorization value a browser sends for these
// credentials ("Basic " + base64(user ":" password)).
std::string basicAuthDigest(std::string_view user, std::string_view password);

// The digest a pair of basic-auth credentials asks for: empty when both are empty (no basic
// auth), an error when only one of them is.
Result<std::string> basicAuthSetting(std::string_view user, std::string_view password);
// The policy of a Host rewrite and a basic-auth digest; none when both are empty.
std::optional<protocol::HTTPPolicy> hostAndAuthPolicy(const std::string& host_rewrite,
                                                      const std::string& digest);
// The checks an HTTP tunnel with these options meets before its creation request is sent, made
// without a client: options that fail them fail on every attempt, so a driver refuses them
// before any network use. `host` is the Host rewrite, trimmed.
Status checkHTTPTunnelOptions(std::string_view upstream, std::string_view user,
                              std::string_view password, const std::string& host);

}  // namespace vantro::client
