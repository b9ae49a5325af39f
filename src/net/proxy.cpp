/*
 * Picks the HTTP proxy for a connection from the process environment: FromProcess reads the
 * variables, and ProxyFor parses HTTP_PROXY or HTTPS_PROXY into a host, port and Basic
 * credentials, then checks the target against NO_PROXY. NO_PROXY is parsed again on each call into
 * IP matchers (everything, a network, or an address with optional port) and domain-suffix
 * matchers. Localhost and loopback addresses never use the proxy. Only http proxy URLs are
 * returned; any other scheme, or a missing host, is an error.
 */
#include "net/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <vector>

#include "base/encoding.hpp"
#include "base/env.hpp"
#include "base/host_port.hpp"

namespace vantro::net {
namespace {

namespace ip = boost::asio::ip;

// ASCII only, so the result does not depend on locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The uppercase variable wins unless it is empty.
std::string FirstNonEmpty(const char* upper, const char* lower) {
  std::string value = base::GetEnv(upper);
  return value.empty() ? base::GetEnv(lower) : value;
}

// IPv4-mapped IPv6 addresses compare as the IPv4 address they carry, as Go's net.IP does.
std::optional<ip::address> ParseIP(std::string_view text) {
  boost::system::error_code ec;
  ip::address addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, addr.to_v6()));
  }
  return addr;
}

bool IsLoopback(const ip::address& addr) {
  return addr.is_loopback();
}

struct IPMatcher {
  enum class Kind { All, Network, Address } kind;
  std::optional<ip::network_v4> net4;
  std::optional<ip::network_v6> net6;
  std::optional<ip::address> addr;
  std::string port;

  bool Match(const ip::address& ip, std::string_view req_port) const {
    switch (kind) {
      case Kind::All:
        return true;
      case Kind::Network:
        if (net4 && ip.is_v4()) {
          return ip::network_v4(ip.to_v4(), net4->prefix_length()).network() == net4->network();
        }
        if (net6 && ip.is_v6()) {
          return ip::network_v6(ip.to_v6(), net6->prefix_length()).network() == net6->network();
        }
        return false;
      case Kind::Address:
        return *addr == ip && (port.empty() || port == req_port);
    }
    return false;
  }
};

struct DomainMatcher {
  bool all = false;
  std::string suffix;       // always starts with "."
  bool match_host = false;  // the bare name (suffix without its dot) matches too
  std::string port;

  bool Match(std::string_view host, std::string_view req_port) const {
    if (all) return true;
    // With suffix ".example.com" and match_host, both "api.example.com" and "example.com" match;
    // "badexample.com" does not, since the dot is part of the suffix.
    const bool hit = host.ends_with(suffix) || (match_host && host == suffix.substr(1));
    return hit && (port.empty() || port == req_port);
  }
};

struct NoProxyRules {
  std::vector<IPMatcher> ips;
  std::vector<DomainMatcher> domains;
};

NoProxyRules ParseNoProxy(std::string_view list) {
  NoProxyRules rules;
  std::size_t start = 0;
  // Uses <= so that an empty entry after a trailing comma is still reached and skipped; start =
  // end + 1 passes the size once the last entry is done.
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const auto end = comma == std::string_view::npos ? list.size() : comma;
    std::string entry = Lower(base::TrimSpace(list.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    // A "*" entry overrides every other entry: no host uses the proxy.
    if (entry == "*") {
      rules.ips = {IPMatcher{IPMatcher::Kind::All, {}, {}, {}, {}}};
      rules.domains = {DomainMatcher{true, {}, false, {}}};
      return rules;
    }
    // An entry with "/" is tried as an IPv4 and then an IPv6 network; if neither parses it falls
    // through to host handling.
    if (entry.find('/') != std::string::npos) {
      boost::system::error_code ec;
      auto net4 = ip::make_network_v4(entry, ec);
      if (!ec) {
        rules.ips.push_back({IPMatcher::Kind::Network, net4, {}, {}, {}});
        continue;
      }
      auto net6 = ip::make_network_v6(entry, ec);
      if (!ec) {
        rules.ips.push_back({IPMatcher::Kind::Network, {}, net6, {}, {}});
        continue;
      }
    }
    std::string host;
    std::string port;
    if (auto split = base::SplitHostPort(entry)) {
      if (split->Host.empty()) continue;  // malformed; ignored like Go does
      host = std::move(split->Host);
      port = std::move(split->Port);
    } else {
      host = entry;
    }
    if (auto addr = ParseIP(host)) {
      rules.ips.push_back({IPMatcher::Kind::Address, {}, {}, *addr, port});
      continue;
    }
    // "*.example.com" and ".example.com" both become a suffix matching only subdomains; a bare
    // "example.com" also matches itself.
    if (host.starts_with("*.")) host.erase(0, 1);
    DomainMatcher m;
    m.port = port;
    if (!host.starts_with('.')) {
      m.match_host = true;
      host.insert(host.begin(), '.');
    }
    m.suffix = host;
    rules.domains.push_back(std::move(m));
  }
  return rules;
}

bool UseProxy(std::string_view list, std::string_view raw_host, std::string_view port) {
  const std::string host = Lower(raw_host);
  // An empty host always goes through the proxy.
  if (host.empty()) return true;
  if (host == "localhost") return false;
  const auto addr = ParseIP(host);
  if (addr && IsLoopback(*addr)) return false;
  const NoProxyRules rules = ParseNoProxy(list);
  // IP rules apply only to IP literal hosts; domain rules are still checked against them as text.
  if (addr) {
    for (const auto& m : rules.ips) {
      if (m.Match(*addr, port)) return false;
    }
  }
  for (const auto& m : rules.domains) {
    if (m.Match(host, port)) return false;
  }
  return true;
}

struct ParsedProxy {
  std::string scheme;
  ProxyEndpoint endpoint;
};

// Like Go: a value that does not parse as an http, https or socks5 URL is tried again with
// "http://" in front; a value that still does not parse is ignored.
std::optional<ParsedProxy> ParseProxy(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri(value);
  const auto known_scheme = [](const boost::urls::url_view& u) {
    const std::string scheme = Lower(u.scheme());
    return scheme == "http" || scheme == "https" || scheme == "socks5";
  };
  std::string with_scheme;
  if (!parsed || !known_scheme(*parsed)) {
    with_scheme = "http://" + std::string(value);
    auto retry = boost::urls::parse_uri(with_scheme);
    if (retry) {
      // If the retry fails but the first parse succeeded, the URL with the unknown scheme is kept
      // and later rejected by ProxyFor.
      parsed = retry;
    } else if (!parsed) {
      return std::nullopt;
    }
  }
  const boost::urls::url_view& u = *parsed;
  ParsedProxy proxy;
  proxy.scheme = Lower(u.scheme());
  proxy.endpoint.host = u.host_address();
  // Without a port, 80 is used whatever the scheme.
  proxy.endpoint.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  if (u.has_userinfo()) {
    proxy.endpoint.authorization =
        "Basic " + base::Base64Encode(std::string(u.user()) + ":" + std::string(u.password()));
  }
  return proxy;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  ProxyEnvironment env;
  env.HTTPProxy = FirstNonEmpty("HTTP_PROXY", "http_proxy");
  env.HTTPSProxy = FirstNonEmpty("HTTPS_PROXY", "https_proxy");
  env.NoProxy = FirstNonEmpty("NO_PROXY", "no_proxy");
  // A set REQUEST_METHOD marks a CGI process, where HTTP_PROXY could come from a request's Proxy
  // header.
  env.CGI = !base::GetEnv("REQUEST_METHOD").empty();
  return env;
}

std::string ProxyEndpoint::Address() const {
  return JoinHostPort(host, port);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A host with a colon is IPv6 and gets brackets: "::1" and "8080" give "[::1]:8080".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::optional<ProxyEndpoint>> ProxyFor(const ProxyEnvironment& env, bool secure,
                                              std::string_view host, std::string_view port) {
  // A missing or unparsable proxy value means a direct connection.
  auto proxy = ParseProxy(secure ? env.HTTPSProxy : env.HTTPProxy);
  if (!proxy) return std::nullopt;
  // This refusal comes before the NO_PROXY check, so it fails even for hosts that would bypass the
  // proxy.
  if (!secure && env.CGI) {
    return Fail(
        "refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy");
  }
  if (!UseProxy(env.NoProxy, host, port)) return std::nullopt;
  if (proxy->scheme != "http") return Failf("proxy: unknown scheme: {}", proxy->scheme);
  if (proxy->endpoint.host.empty()) return Fail("proxy: missing host in proxy address");
  return std::move(proxy->endpoint);
}

}  // namespace vantro::net
