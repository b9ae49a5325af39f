// Canonical form of the CIDR ranges in an HTTP tunnel's edge allow list.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::protocol {

// Trims blanks, parses "address/length", unmaps ::ffff:a.b.c.d/n (n >= 96) to IPv4, clears the
// host bits and prints the range canonically (RFC 5952 for IPv6), e.g. "2001:db8::/32".
Result<std::string> NormalizeHTTPPolicyCIDR(std::string_view text);

}  // namespace vantro::protocol
