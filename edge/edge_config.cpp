/*
 * Parses the edge's configuration inputs: listen addresses, host names and the YAML token file of
 * per-token grants. ParseTokenGrants loads the YAML, requires a list, hands each entry to
 * ParseGrant and refuses a token listed twice; LoadTokenFile reads a file and wraps any error with
 * its path. Errors name the entry number and the key at fault.
 */
#include "edge/edge_config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base/duration.hpp"
#include "base/go_text.hpp"

namespace vantro::edge {
namespace {

using base::Quote;

// Shown in the unknown-key error, so it has to match the key branches in ParseGrant.
constexpr std::string_view kKnownKeys = "token, max_tunnels, vpn_access, tunnel_duration";

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refuses non-mapping entries, non-scalar or repeated keys and any key outside the four known
// ones. token is required; absent fields keep their TokenGrant defaults.
Result<TokenGrant> ParseGrant(const YAML::Node& node, std::size_t index) {
  const std::string where = fmt::format("entry {}", index);
  if (!node.IsMap()) return Failf("{}: expected a mapping with a token", where);
  TokenGrant grant;
  bool has_token = false;
  std::set<std::string> seen;
  for (const auto& item : node) {
    if (!item.first.IsScalar()) return Failf("{}: keys must be plain names", where);
    const std::string key = item.first.Scalar();
    if (!seen.insert(key).second) return Failf("{}: repeated key {}", where, Quote(key));
    const YAML::Node& value = item.second;
    // A non-scalar value gives empty text, which serves only the error messages.
    const std::string text = value.IsScalar() ? value.Scalar() : std::string();
    if (key == "token") {
      if (!value.IsScalar() || text.empty())
        return Failf("{}: token must be a non-empty text", where);
      grant.Token = text;
      has_token = true;
    } else if (key == "max_tunnels") {
      std::int64_t n = 0;
      // The YAML decode refuses text that is not an integer; negatives are refused separately.
      if (!value.IsScalar() || !YAML::convert<std::int64_t>::decode(value, n) || n < 0) {
        return Failf("{}: max_tunnels: expected a non-negative integer, got {}", where,
                     Quote(text));
      }
      grant.MaxTunnels = n;
    } else if (key == "vpn_access") {
      bool b = false;
      if (!value.IsScalar() || !YAML::convert<bool>::decode(value, b)) {
        return Failf("{}: vpn_access: expected true or false, got {}", where, Quote(text));
      }
      grant.VPNAccess = b;
    } else if (key == "tunnel_duration") {
      if (!value.IsScalar())
        return Failf("{}: tunnel_duration: expected a duration such as 1h", where);
      // A bare number would be read as nanoseconds, which nobody means in a grant.
      if (AllDigits(text) && text.find_first_not_of('0') != std::string::npos) {
        return Failf("{}: tunnel_duration: {} needs a unit, for example 1h or 30m", where,
                     Quote(text));
      }
      auto d = base::ParseDuration(text);
      if (!d) return Wrap(fmt::format("{}: tunnel_duration", where), d.error());
      if (d->count() < 0) return Failf("{}: tunnel_duration: must not be negative", where);
      grant.TunnelDuration = *d;
    } else {
      return Failf("{}: unknown key {} (known keys: {})", where, Quote(key), kKnownKeys);
    }
  }
  if (!has_token) return Failf("{}: token is required", where);
  return grant;
}

}  // namespace

// Example: "[::1]:8080" gives host ::1 and port 8080; "::1:8080" is refused because an unbracketed
// host may not contain a colon, and "host:" fails on the empty port. Port 0 is accepted.
Result<HostPort> ParseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Failf("invalid listen address {}: {} (for example 127.0.0.1:8080)", Quote(text), why);
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad("want [host]:port");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad("IPv6 hosts go in brackets");
  }
  if (host.empty()) return bad("missing host");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars sets ec on overflow, and the end check refuses trailing text such as "80x".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad("port must be a number from 0 to 65535");
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

// Brackets any host containing a colon, so the result parses back through ParseListenAddress.
std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  return host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                  : fmt::format("{}:{}", host, port);
}

// Only lowercase letters are allowed, so callers lower the text first, as NormalizeHostName does.
bool IsValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// ASCII uppercase is lowered and one trailing dot dropped before the checks. Example:
// "Example.COM." becomes "example.com", while "a..b" fails on its empty label and a name over 253
// characters fails outright.
Result<std::string> NormalizeHostName(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (out.ends_with('.')) out.pop_back();
  bool ok = !out.empty() && out.size() <= 253;
  for (std::size_t start = 0; ok;) {
    const auto dot = out.find('.', start);
    // On the last label dot is npos, and substr clamps the count, so the rest of the string is
    // checked.
    ok = IsValidLabel(std::string_view(out).substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!ok) return Failf("invalid host name {}", Quote(name));
  return out;
}

Result<std::vector<TokenGrant>> ParseTokenGrants(std::string_view yaml_text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    // The YAML mark counts lines from zero, hence the added one.
    return Failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  std::vector<TokenGrant> grants;
  // An empty document means no grants rather than an error.
  if (root.IsNull()) return grants;
  if (!root.IsSequence()) return Fail("expected a list of grants");
  std::set<std::string> tokens;
  // Walking the nodes can throw as well, so the loop has its own catch.
  try {
    std::size_t index = 0;
    for (const auto& node : root) {
      ++index;
      auto grant = ParseGrant(node, index);
      if (!grant) return std::unexpected(std::move(grant).error());
      if (!tokens.insert(grant->Token).second) {
        return Failf("entry {}: this token is already listed", index);
      }
      grants.push_back(std::move(*grant));
    }
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.msg);
  }
  return grants;
}

Result<std::vector<TokenGrant>> LoadTokenFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Every open failure is reported as ErrorKind::NotExist, with the errno text.
    return Fail(fmt::format("token file {}: {}", Quote(path), std::strerror(errno)),
                ErrorKind::NotExist);
  }
  std::stringstream text;
  text << in.rdbuf();
  auto grants = ParseTokenGrants(text.str());
  if (!grants) return Wrap(fmt::format("token file {}", Quote(path)), grants.error());
  return grants;
}

// Example: a 12-character token "abcdefghijkl" gives "abcd****"; anything shorter gives "****" and
// shows none of its characters.
std::string MaskToken(std::string_view token) {
  if (token.size() < 12) return "****";
  return std::string(token.substr(0, 4)) + "****";
}

}  // namespace vantro::edge
