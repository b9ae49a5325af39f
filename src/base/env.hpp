// Environment variables and the Go-style whitespace trimming used on their values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantro::base {

// The value, or nullopt when the variable is not set (set but empty gives "").
std::optional<std::string> LookupEnv(const char* name);

// The value, or "" when the variable is not set.
std::string GetEnv(const char* name);

// Go's strings.TrimSpace: strips leading and trailing white space (ASCII and Unicode).
std::string TrimSpace(std::string_view text);

}  // namespace vantro::base
