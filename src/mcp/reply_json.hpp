// Reading the account API's JSON replies: any JSON value, nested at most kMaxReplyDepth deep
// (deeper values would exhaust the stack of the writer that passes them on).
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vantro::mcp {

inline constexpr std::size_t kMaxReplyDepth = 1000;

Result<nlohmann::json> ParseReplyJSON(std::string_view text);

}  // namespace vantro::mcp
