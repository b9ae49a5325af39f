// Reading a tool call's arguments by name. The texts of these errors reach the AI client, which
// corrects its call from them.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "mcp/stdio_server.hpp"

namespace vantro::mcp {

// A JSON string. "required argument \"x\" not found", "argument \"x\" is not a string".
Result<std::string> RequireString(const CallToolRequest& request, const std::string& name);

// A JSON number (the fraction dropped toward zero) or a string holding a decimal integer.
// "required argument \"x\" not found", "argument \"x\" cannot be converted to int" (a string
// that is no integer), "argument \"x\" is not an int" (any other type, or a number outside the
// 64-bit range).
Result<std::int64_t> RequireInt(const CallToolRequest& request, const std::string& name);

// As RequireInt, with `fallback` for anything it would refuse.
std::int64_t GetInt(const CallToolRequest& request, const std::string& name, std::int64_t fallback);

// A JSON boolean, a number (true when not zero) or a string such as "true", "1", "false", "0";
// `fallback` for anything else.
bool GetBool(const CallToolRequest& request, const std::string& name, bool fallback);

}  // namespace vantro::mcp
