// Settings of the development edge as text: listen addresses, host names, the token file, and
// the masking of tokens in log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "edge/edge_server.hpp"

namespace vantro::edge {

struct HostPort {
  std::string Host;  // without brackets for IPv6
  std::uint16_t Port = 0;
};

// "127.0.0.1:8080", "localhost:0", "[::1]:8443". Host and port are both required.
Result<HostPort> ParseListenAddress(std::string_view text);

// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// One DNS label: 1-63 lowercase letters, digits and hyphens, not starting or ending with a hyphen.
bool IsValidLabel(std::string_view label);

// Lowercase, without a trailing dot; every label valid once lowercased and 253 bytes at most.
// Fails with `invalid host name "x"`.
Result<std::string> NormalizeHostName(std::string_view name);

// The token file: a YAML list of grants, each with `token` and optionally `max_tunnels`,
// `vpn_access` and `tunnel_duration` ("1h", "30m"; 0 or absent: never). Unknown and repeated
// keys, and a token listed twice, are errors. Error texts never contain a token.
Result<std::vector<TokenGrant>> ParseTokenGrants(std::string_view yaml_text);
Result<std::vector<TokenGrant>> LoadTokenFile(const std::string& path);

// A token as log lines may show it: its first four characters when it is long enough that they
// give little away, the rest masked.
std::string MaskToken(std::string_view token);

}  // namespace vantro::edge
