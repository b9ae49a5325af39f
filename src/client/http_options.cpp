/*
 * Checks the options of an HTTP tunnel and works out how the client reaches its upstream.
 * Basic-auth credentials become a SHA-256 digest, which joins a Host rewrite in a policy.
 * normalizeHTTPPolicy then checks the rewrite's syntax, the digest's shape, the networks and the
 * rate limit, and gives none when the policy asks for nothing. parseWebSocketUpstream splits an
 * upstream into scheme, dial address, Host and TLS name. newHTTPTunnelRuntime keeps that together
 * with a URL base, so requestURLFor can build each request URL by one concatenation and falls back
 * to the full check only when that base is missing.
 */
#include "client/http_options.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/encoding.hpp"
#include "base/go_text.hpp"
#include "base/host_port.hpp"
#include "config/listen_addr.hpp"
#include "config/upstream.hpp"
#include "protocol/cidr.hpp"

namespace vantro::client {

namespace {

// The longest allowed rate-limit window: one day, 86400 seconds.
constexpr std::int64_t kMaxRateLimitWindowS = 24 * 60 * 60;

// Only the form of a hex-encoded SHA-256 digest passes: exactly 64 characters, digits and
// lowercase a to f; uppercase letters fail.
bool IsLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status InvalidRewrite(std::string_view message) {
  return Fail(std::string(message), ErrorKind::Invalid);
}

}  // namespace

// The digest covers the whole header value, "Basic " included, so it can be compared with the hash
// of a visitor's Authorization header.
std::string basicAuthDigest(std::string_view user, std::string_view password) {
  std::string credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user).append(":").append(password);
  return base::Sha256Hex("Basic " + base::Base64Encode(credentials));
}

Result<std::string> basicAuthSetting(std::string_view user, std::string_view password) {
  // Both empty means no basic auth: an empty digest, which hostAndAuthPolicy treats as absent.
  if (user.empty() && password.empty()) return std::string();
  if (user.empty() || password.empty()) {
    return Fail("Basic auth requires a non-empty username and password", ErrorKind::Invalid);
  }
  return basicAuthDigest(user, password);
}

std::optional<protocol::HTTPPolicy> hostAndAuthPolicy(const std::string& host_rewrite,
                                                      const std::string& digest) {
  if (host_rewrite.empty() && digest.empty()) return std::nullopt;
  protocol::HTTPPolicy policy;
  policy.HostRewrite = host_rewrite;
  policy.BasicAuthSHA256 = digest;
  return policy;
}

// Runs the same steps as tunnel creation and keeps none of their results; the first error found is
// the one returned.
Status checkHTTPTunnelOptions(std::string_view upstream, std::string_view user,
                              std::string_view password, const std::string& host) {
  auto digest = basicAuthSetting(user, password);
  if (!digest) return std::unexpected(std::move(digest.error()));
  auto policy = normalizeHTTPPolicy(hostAndAuthPolicy(host, *digest));
  if (!policy) return std::unexpected(std::move(policy.error()));
  auto runtime = newHTTPTunnelRuntime(upstream);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return Ok();
}

bool validHostRewriteName(std::string_view name) {
  return config::validHostname(name);
}

Status validateHostRewrite(std::string_view text) {
  if (text.empty()) return Ok();
  // Every byte must be visible ASCII, and the separators of paths, queries, userinfo and lists are
  // refused before any parsing.
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e ||
        std::string_view(",/\\?#@").find(char(c)) != std::string_view::npos) {
      return InvalidRewrite("Host rewrite must be a valid hostname or IP authority");
    }
  }

  std::string_view port;
  bool has_port = false;
  if (text.front() == '[') {
    const auto close = text.find(']');
    // The opening bracket is at index 0, so close < 2 rejects only "[]" and an unclosed bracket.
    if (close == std::string_view::npos || close < 2) {
      return InvalidRewrite("Host rewrite must contain a valid bracketed IPv6 address");
    }
    const auto ip = config::parseIPAddr(text.substr(1, close - 1));
    if (!ip || ip->is4) {
      return InvalidRewrite("Host rewrite must contain a valid bracketed IPv6 address");
    }
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return InvalidRewrite("Host rewrite has an invalid IPv6 suffix");
      has_port = true;
      port = rest.substr(1);
    }
  } else {
    const auto colon = text.rfind(':');
    // Two or more colons mean an unbracketed IPv6 address such as "::1". A single colon splits off
    // the port: "app.local:8080" gives host "app.local" and port "8080".
    if (colon != std::string_view::npos && text.find(':') != colon) {
      return InvalidRewrite("Host rewrite IPv6 addresses must be bracketed");
    }
    // With no colon, substr(0, npos) keeps the whole text as the host.
    const std::string_view host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port = text.substr(colon + 1);
    }
    if (!config::parseIPAddr(host) && !validHostRewriteName(host)) {
      return InvalidRewrite("Host rewrite must contain a valid hostname or IP address");
    }
  }
  // A trailing colon, as in "app:", has a port that is present but empty and is refused.
  if (has_port && port.empty()) return InvalidRewrite("Host rewrite port cannot be empty");
  if (has_port && !config::IsPortNumber(port)) {
    return InvalidRewrite("Host rewrite port must be a number from 1 to 65535");
  }
  return Ok();
}

Result<std::optional<protocol::HTTPPolicy>> normalizeHTTPPolicy(
    const std::optional<protocol::HTTPPolicy>& policy) {
  if (!policy) return std::optional<protocol::HTTPPolicy>();
  // Only the copy gets normalised networks; the rest of the fields are copied as they are.
  protocol::HTTPPolicy out = *policy;  // the caller's record stays as it was

  if (auto ok = validateHostRewrite(out.HostRewrite); !ok) return std::unexpected(ok.error());
  if (!out.BasicAuthSHA256.empty() && !IsLowerHexDigest(out.BasicAuthSHA256)) {
    return Fail("Basic auth digest must be 64 lowercase hexadecimal characters",
                ErrorKind::Invalid);
  }
  for (std::size_t i = 0; i < out.AllowCIDRs.size(); ++i) {
    auto normalized = protocol::NormalizeHTTPPolicyCIDR(out.AllowCIDRs[i]);
    // The error names the network by its index only, not by its text.
    if (!normalized)
      return std::unexpected(Error(fmt::format("allow CIDR {} is invalid", i), ErrorKind::Invalid));
    out.AllowCIDRs[i] = std::move(*normalized);
  }
  // A count and a window that are both zero mean no rate limit. Otherwise both must be positive
  // and the window at most 86400 seconds.
  if (out.RateLimitCount != 0 || out.RateLimitWindowS != 0) {
    if (out.RateLimitCount <= 0 || out.RateLimitWindowS <= 0) {
      return Fail("rate limit count and window must both be positive", ErrorKind::Invalid);
    }
    if (out.RateLimitWindowS > kMaxRateLimitWindowS) {
      return Fail("rate limit window must be between 1 second and 24 hours", ErrorKind::Invalid);
    }
  }
  // A policy that asks for nothing becomes none. A window without a count cannot reach this point,
  // because the check above already failed it.
  if (out.HostRewrite.empty() && out.BasicAuthSHA256.empty() && out.AllowCIDRs.empty() &&
      out.RateLimitCount == 0) {
    return std::optional<protocol::HTTPPolicy>();
  }
  return std::optional<protocol::HTTPPolicy>(std::move(out));
}

Result<websocketUpstream> parseWebSocketUpstream(std::string_view upstream) {
  auto parsed = config::ParseHTTPUpstream(upstream);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  // When the upstream names no authority, the Host is the dial address.
  websocketUpstream out{
      .scheme = "http",
      .dialAddr = parsed->dialAddr,
      .host = parsed->hostAuthority.empty() ? parsed->dialAddr : parsed->hostAuthority,
      .tlsServerName = "",
  };
  // A bare "host:port" upstream keeps the scheme "http", and its TLS name is the host part of the
  // dial address: "app:3000" gives "app".
  if (parsed->target.find("://") == std::string::npos) {
    auto parts = base::SplitHostPort(out.dialAddr);
    if (!parts) return Wrap("invalid HTTP upstream dial address", std::move(parts.error()));
    out.tlsServerName = std::move(parts->Host);
  } else {
    auto url = boost::urls::parse_uri(parsed->target);
    if (!url) {
      return Wrap("invalid HTTP upstream", Error(url.error().message(), ErrorKind::Invalid));
    }
    out.scheme = std::string(url->scheme());
    // For a URL upstream, the scheme and the host address, without its port, come from the URL
    // itself.
    out.tlsServerName = std::string(url->encoded_host_address());
  }
  if (out.dialAddr.empty() || out.host.empty() || out.tlsServerName.empty()) {
    return Fail("HTTP upstream must include a valid host", ErrorKind::Invalid);
  }
  return out;
}

Result<std::string> buildHTTPUpstreamURL(std::string_view upstream, std::string_view path) {
  std::string base(upstream);
  if (base.find("://") == std::string::npos) base = "http://" + base;
  auto url = boost::urls::parse_uri(base);
  if (!url) return Failf("parse {}: {}", base::Quote(base), url.error().message());
  const std::string scheme(url->scheme());
  if (!base::EqualFold(scheme, "http") && !base::EqualFold(scheme, "https")) {
    return Failf("unsupported upstream scheme {}", base::Quote(scheme));
  }
  if (url->encoded_host().empty()) return Fail("upstream host is empty");
  const auto url_path = url->encoded_path();
  // Only origin URLs pass: an empty or "/" path and no query or fragment, so the request path is
  // the only path in the result.
  if ((!url_path.empty() && url_path != "/") || url->has_query() || url->has_fragment()) {
    return Fail("upstream target must be an origin URL");
  }
  if (!path.starts_with('/')) return Fail("request path must start with /");
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(path);
}

Result<std::string> requestURLFor(const httpTunnelRuntime& runtime, std::string_view path) {
  // Without a base, or with a path that lacks its leading slash, the full check runs again and
  // returns its own error.
  if (runtime.urlBase.empty() || !path.starts_with('/')) {
    return buildHTTPUpstreamURL(runtime.upstream, path);
  }
  std::string url;
  url.reserve(runtime.urlBase.size() + path.size());
  url.append(runtime.urlBase).append(path);
  return url;
}

Result<httpTunnelRuntime> newHTTPTunnelRuntime(std::string_view upstream) {
  auto parsed = parseWebSocketUpstream(upstream);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  httpTunnelRuntime runtime{
      .upstream = std::string(upstream),
      .healthKey = parsed->dialAddr,
      .websocket = std::move(*parsed),
      .urlBase = {},
  };
  // Checked once here rather than on every request; an upstream that makes no URL keeps
  // failing per request, with its reason.
  if (auto root = buildHTTPUpstreamURL(upstream, "/")) {
    root->pop_back();
    runtime.urlBase = std::move(*root);
  }
  // The runtime is returned even when urlBase stays empty; requestURLFor then reports that
  // upstream's error on each request.
  return runtime;
}

}  // namespace vantro::client
