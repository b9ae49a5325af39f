// The one place that accepts or refuses an HTTP upstream (a port, host:port or an http/https
// origin URL) and turns it into the forms the tunnel, the dialer and the Host rewrite need.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::config {

struct ParsedHTTPUpstream {
  std::string target;         // host:port, or scheme://authority; the tunnel's upstream
  std::string dialAddr;       // host:port with the port always present, IPv6 in brackets
  std::string hostAuthority;  // a URL's authority as written; empty for the bare forms
  bool operator==(const ParsedHTTPUpstream&) const = default;
};

Result<ParsedHTTPUpstream> ParseHTTPUpstream(std::string_view raw);

// A decimal integer (sign allowed) from 1 to 65535.
Status validateHTTPUpstreamPort(std::string_view port);

}  // namespace vantro::config
