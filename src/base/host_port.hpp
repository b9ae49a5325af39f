// Splitting "host:port", with the rules users know from Go tools.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::base {

struct HostPort {
  std::string Host;  // without brackets
  std::string Port;
};

// "host:port" or "[host]:port", split exactly as Go's net.SplitHostPort does: the port follows
// the last ":", a bracketed host must be followed by that ":", an unbracketed host has no ":",
// and stray "[" or "]" are refused. Fails with "address <addr>: <reason>" (kind Invalid).
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace vantro::base
