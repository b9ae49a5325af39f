// Flag values shared by the tunnel commands (tcp, http, serve, run).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "cli/command.hpp"

namespace vantro::cli {

inline constexpr std::string_view kDefaultInspectorAddr = "127.0.0.1:4040";

// The custom domain shown in help texts.
inline constexpr std::string_view kExampleCustomDomain = "tunnel.example.com";

// Splits --basic-auth at the first colon into (user, password); the password may contain colons.
// Empty text means basic auth is off and gives two empty texts.
Result<std::pair<std::string, std::string>> parseBasicAuthFlag(std::string_view text);

// The inspector's bind address: --inspector-addr when given, the default when only --inspector
// is set, and empty (no inspector) otherwise.
std::string inspectorAddress(bool inspector, const std::string& inspector_addr);

// Flags of the tunnel commands, with their shared help texts.
Flag nameFlag(std::string* target);
// `example` is the label in "e.g. myapp → myapp.<public domain>".
Flag subdomainFlag(std::string* target, std::string_view example);
Flag domainFlag(std::string* target);
Flag strictSubdomainFlag(bool* target);
Flag qrFlag(bool* target);
Flag inspectorFlag(bool* target);
Flag inspectorAddrFlag(std::string* target);
Flag basicAuthFlag(std::string* target);
Flag metricsAddrFlag(std::string* target);

}  // namespace vantro::cli
