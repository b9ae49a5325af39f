/*
 * Normalizes a CIDR string. It trims blanks, splits at the last slash, treats the address as IPv6
 * when its text holds a colon, and parses the prefix length and the address, via inet_pton, into a
 * 16-byte buffer. IPv4-mapped ranges are then folded to IPv4, host bits are masked, and the range
 * is printed in dotted or RFC 5952 form.
 */
#include "protocol/cidr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace vantro::protocol {

namespace {

using Address = std::array<std::uint8_t, 16>;

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kBlanks);
  // All-blank input yields an empty view, which then fails for lack of a slash.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Decimal without sign or leading zeros, at most `max`.
bool ParseLength(std::string_view text, int max, int& out) {
  // Rejects a leading zero ("08" fails, "0" passes) and any sign. A number too large for int fails
  // inside from_chars.
  if (text.empty() || (text.size() > 1 && text[0] == '0') || text[0] < '0' || text[0] > '9') {
    return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

bool IsIPv4Mapped(const Address& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// RFC 5952: lowercase, no leading zeros, the longest run of two or more zero groups (the first
// of equal runs) shortened to "::". Written out here because inet_ntop prints ::/96-embedded
// addresses in dotted form.
std::string FormatIPv6(const Address& a) {
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(a[2 * i]) << 8) | a[2 * i + 1];
  int best_start = -1, best_len = 0;
  // Strict > keeps the first of equal runs, and a single zero group is never shortened. Example:
  // 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Jumps past the run, and no extra colon follows because out ends with ':'.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

Result<std::string> NormalizeHTTPPolicyCIDR(std::string_view text) {
  text = TrimBlanks(text);
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail("invalid CIDR");
  const std::string address_text(text.substr(0, slash));
  bool ipv6 = address_text.find(':') != std::string::npos;
  int length = 0;
  Address address{};
  if (!ParseLength(text.substr(slash + 1), ipv6 ? 128 : 32, length) ||
      inet_pton(ipv6 ? AF_INET6 : AF_INET, address_text.c_str(), address.data()) != 1) {
    return Fail("invalid CIDR");
  }

  if (ipv6 && IsIPv4Mapped(address)) {
    if (length < 96) return Fail("IPv4-mapped CIDR prefix must be between /96 and /128");
    std::copy(address.begin() + 12, address.end(), address.begin());
    length -= 96;
    ipv6 = false;
  }

  const int width = ipv6 ? 16 : 4;
  for (int i = 0; i < width; ++i) {
    // 0xff00 >> keep leaves the top keep bits set in the low byte: keep 0 gives 0x00, keep 4 gives
    // 0xf0, keep 8 gives 0xff. For /20, byte 2 has keep 4.
    const int keep = std::clamp(length - 8 * i, 0, 8);
    address[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
  // Zeros the bytes past the address width, such as the mapped bytes left behind by the copy.
  for (int i = width; i < 16; ++i) address[i] = 0;

  if (!ipv6) {
    return fmt::format("{}.{}.{}.{}/{}", address[0], address[1], address[2], address[3], length);
  }
  return fmt::format("{}/{}", FormatIPv6(address), length);
}

}  // namespace vantro::protocol
