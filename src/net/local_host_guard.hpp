// The Host check of the program's local web endpoints (request inspector, metrics), a defence
// against pages on other sites reaching them through DNS rebinding.
#pragma once

#include <string_view>

namespace vantro::net {

// Whether a request's Host header names this machine: "localhost" or an IP literal (with or
// without port and brackets). Any other name may be a rebinding attacker's.
bool LocalHostAllowed(std::string_view host_header);

}  // namespace vantro::net
