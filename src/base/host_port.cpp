/*
 * Splits an address at its last colon, checks the bracketed and unbracketed host forms separately,
 * and then refuses any bracket outside the place that form allows. Each failure names the whole
 * address.
 */
#include "base/host_port.hpp"

#include <fmt/format.h>

namespace vantro::base {

Result<HostPort> SplitHostPort(std::string_view address) {
  const auto fail = [&](std::string_view why) -> Result<HostPort> {
    return std::unexpected(Error(fmt::format("address {}: {}", address, why), ErrorKind::Invalid));
  };
  const auto last_colon = address.rfind(':');
  if (last_colon == std::string_view::npos) return fail("missing port in address");

  HostPort out;
  // For "[h]:p", searching from 1 and from end + 1 skips the legitimate brackets; an unbracketed
  // host searches the whole address, so any bracket fails.
  std::size_t open_from = 0, close_from = 0;  // where a stray '[' / ']' would start
  // A colon was found, so the address is not empty and front() is defined.
  if (address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    // For "[::1]:80:90" the bracket closes at 4 but the last colon is at 8; the byte after the
    // bracket is a colon, so this reports too many colons.
    if (end + 1 != last_colon) {
      // "]" not followed by the last ":"
      return fail(address[end + 1] == ':' ? "too many colons in address"
                                          : "missing port in address");
    }
    out.Host = address.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    out.Host = address.substr(0, last_colon);
    if (out.Host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (address.find('[', open_from) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (address.find(']', close_from) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  out.Port = address.substr(last_colon + 1);
  return out;
}

}  // namespace vantro::base
