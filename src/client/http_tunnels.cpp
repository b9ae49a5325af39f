// HTTP tunnels: the driver's basic-auth and Host options and the two ways to create an HTTP
// tunnel (from those options, or with a policy built by the caller).
#include "base/env.hpp"
#include "client/tunnel_client.hpp"

namespace vantro::client {

void TunnelClient::SetBasicAuth(const std::string& user, const std::string& password) {
  httpBasicAuthSHA256.clear();
  httpBasicAuthErr.reset();
  // Only the digest leaves the machine; the edge compares it with the visitor's header.
  auto digest = basicAuthSetting(user, password);
  if (!digest) {
    httpBasicAuthErr = std::move(digest.error());
    return;
  }
  httpBasicAuthSHA256 = std::move(*digest);
}

void TunnelClient::SetHostRewrite(const std::string& host) {
  httpHostRewrite = base::TrimSpace(host);
}

Result<ClientTunnel> TunnelClient::CreateHTTPTunnel(const std::string& upstream,
                                                    const std::string& name,
                                                    const std::string& subdomain,
                                                    const std::string& custom_domain) {
  if (httpBasicAuthErr) return std::unexpected(*httpBasicAuthErr);
  return createHTTPTunnelWithOptions(
      HTTPCreateOptions{.Upstream = upstream,
                        .Name = name,
                        .SubDomain = subdomain,
                        .CustomDomain = custom_domain,
                        .HTTPPolicy = hostAndAuthPolicy(httpHostRewrite, httpBasicAuthSHA256)});
}

Result<ClientTunnel> TunnelClient::CreateHTTPTunnelWithOptions(const HTTPCreateOptions& options) {
  return createHTTPTunnelWithOptions(options);
}

Result<ClientTunnel> TunnelClient::createHTTPTunnelWithOptions(const HTTPCreateOptions& options) {
  return createTunnelWithProtocol("http", options.Upstream, "", options.Name, options.SubDomain,
                                  options.CustomDomain, false, options.HTTPPolicy);
}

}  // namespace vantro::client
