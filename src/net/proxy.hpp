// Choosing an HTTP proxy for an outgoing WebSocket from the usual environment variables, the way
// Go's http.ProxyFromEnvironment does, so that users of Go-like tools get what they expect.
//
// - wss uses HTTPS_PROXY (else https_proxy), ws uses HTTP_PROXY (else http_proxy); HTTP_PROXY is
//   refused when REQUEST_METHOD says we run as a CGI program (it may come from a request header).
// - A proxy value without a scheme means http://. Only http:// proxies are supported here.
// - NO_PROXY (else no_proxy) is a comma list: "*" matches everything; an IP address or CIDR
//   block matches addresses; a name matches itself and its subdomains (a leading "." or "*."
//   restricts it to subdomains); any entry may carry ":port".
// - "localhost" and loopback addresses always go direct, whatever NO_PROXY says (as in Go).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::net {

struct ProxyEnvironment {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  bool CGI = false;

  // Reads the variables of this process.
  static ProxyEnvironment FromProcess();
};

struct ProxyEndpoint {
  std::string host;           // without brackets
  std::string port;           // "80" unless the proxy URL names one
  std::string authorization;  // "Basic ..." when the proxy URL has user info; a secret

  // host:port ([host]:port for IPv6). Safe to print: carries no credentials.
  std::string Address() const;
};

// The proxy for a connection to host:port (host without brackets), or nullopt for a direct
// connection. `secure` selects the wss variables. Fails on an unsupported proxy scheme or a
// proxy value without a host, and on HTTP_PROXY in a CGI environment.
Result<std::optional<ProxyEndpoint>> ProxyFor(const ProxyEnvironment& env, bool secure,
                                              std::string_view host, std::string_view port);

// host:port, with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vantro::net
