/*
 * Validates listen addresses and classifies their hosts. SplitHostPort splits the text and
 * IsPortNumber checks the port. The host must be empty, an IP literal parsed by parseIPAddr with
 * an optional IPv6 zone, or a DNS host name. IsLoopbackListenAddr accepts only "localhost" or a
 * loopback IP.
 */
#include "config/listen_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/go_text.hpp"
#include "base/host_port.hpp"

namespace vantro::config {

namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsPortNumber(std::string_view port) {
  // At most five digits, so value stays below 100000 and cannot overflow. Leading zeros pass, as
  // "00080" is 80, while "0" and "65536" fail.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool IPAddr::IsLoopback() const {
  if (is4) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    return bytes[12] == 127;
  }
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::optional<IPAddr> parseIPAddr(std::string_view text) {
  // glibc's inet_pton agrees with netip on the address forms (no leading zeros, no shortened
  // IPv4, IPv4 only at the end of IPv6); the zone is ours to split off.
  IPAddr out;
  std::string address(text);
  if (const auto percent = address.find('%'); percent != std::string::npos) {
    out.zone = address.substr(percent + 1);
    address.resize(percent);
    // A zone is allowed only on IPv6 text and must not be empty, as in "fe80::1%eth0".
    if (out.zone.empty() || address.find(':') == std::string::npos) return std::nullopt;
  }
  // An embedded NUL would cut c_str() short and let a longer string pass as an address.
  if (address.find('\0') != std::string::npos) return std::nullopt;
  out.is4 = address.find(':') == std::string::npos;
  if (inet_pton(out.is4 ? AF_INET : AF_INET6, address.c_str(), out.bytes.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

Status validateSingleLine(std::string_view field, std::string_view value) {
  for (unsigned char c : value) {
    // Tab, printable ASCII and bytes from 0x80 up pass; CR, LF, other controls and DEL fail.
    if (c == '\t' || (c >= 0x20 && c <= 0x7e) || c >= 0x80) continue;
    return Failf("{} must be a single valid header line", field);
  }
  return Ok();
}

bool validHostname(std::string_view name) {
  // One trailing dot is allowed. Labels are 1 to 63 letters, digits or hyphens, and may not start
  // or end with a hyphen, so an underscore fails.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsAsciiAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

Status validateTCPListenAddr(std::string_view address) {
  auto parts = base::SplitHostPort(address);
  if (!parts) return Fail("must be a TCP host:port", ErrorKind::Invalid);
  if (!IsPortNumber(parts->Port)) {
    return Fail("port must be a number from 1 to 65535", ErrorKind::Invalid);
  }
  // An empty host, as in ":8080", is accepted.
  if (parts->Host.empty() || parseIPAddr(parts->Host) || validHostname(parts->Host)) return Ok();
  return Fail("host is invalid", ErrorKind::Invalid);
}

bool IsLoopbackListenAddr(std::string_view address) {
  auto parts = base::SplitHostPort(address);
  if (!parts || parts->Host.empty()) return false;
  if (base::EqualFold(parts->Host, "localhost")) return true;
  auto ip = parseIPAddr(parts->Host);
  return ip && ip->IsLoopback();
}

}  // namespace vantro::config
