// Small validators for addresses and header values found in configuration: IP literals with the
// rules users know from Go tools, listen addresses, host names and single-line header values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::config {

// Digits only (no sign), from 1 to 65535.
bool IsPortNumber(std::string_view port);

// An IPv4 or IPv6 literal as Go's netip.ParseAddr reads it: dotted decimal without leading
// zeros, IPv6 with "::" and a trailing IPv4 part, and for IPv6 a non-empty "%zone".
struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  bool is4 = false;
  std::string zone;
  bool IsLoopback() const;  // 127.0.0.0/8 (also IPv4-mapped) or ::1
};
std::optional<IPAddr> parseIPAddr(std::string_view text);

// Every byte a tab, printable ASCII or part of a non-ASCII character; otherwise
// "<field> must be a single valid header line".
Status validateSingleLine(std::string_view field, std::string_view value);

// A DNS name: one trailing "." ignored, 1..253 bytes, labels of 1..63 ASCII letters, digits and
// "-" that neither begin nor end with "-".
bool validHostname(std::string_view name);

// A TCP listen address: host (empty, an IP address or a host name) and a port from 1 to 65535.
Status validateTCPListenAddr(std::string_view address);

// True for "localhost" (any case) and loopback IP addresses; false for anything that does not
// split into a host and a port, or has an empty host (all interfaces).
bool IsLoopbackListenAddr(std::string_view address);

}  // namespace vantro::config
