/*
 * Reduces a Host header to its bare host and accepts it only when it is "localhost" in any letter
 * case or parses as an IP literal.
 */
#include "net/local_host_guard.hpp"

#include <string>

#include "base/go_text.hpp"
#include "base/host_port.hpp"
#include "config/listen_addr.hpp"

namespace vantro::net {

bool LocalHostAllowed(std::string_view host_header) {
  std::string host(host_header);
  if (auto split = base::SplitHostPort(host_header)) host = split->Host;
  if (host.starts_with('[')) host.erase(0, 1);
  if (host.ends_with(']')) host.pop_back();
  if (base::EqualFold(host, "localhost")) return true;
  // Drops an IPv6 zone such as "%eth0" before parsing.
  const std::string_view literal = std::string_view(host).substr(0, host.find('%'));
  return config::parseIPAddr(literal).has_value();
}

}  // namespace vantro::net
