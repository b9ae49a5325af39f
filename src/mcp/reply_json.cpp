/*
 * Parses an account API reply into any JSON value, refusing text nested deeper than kMaxReplyDepth
 * before parsing, and turns parser exceptions into Invalid errors.
 */
#include "mcp/reply_json.hpp"

#include "base/json_error.hpp"

namespace vantro::mcp {

Result<nlohmann::json> ParseReplyJSON(std::string_view text) {
  if (base::JSONNestsDeeperThan(text, kMaxReplyDepth)) {
    return Fail("invalid JSON in reply: exceeded max depth", ErrorKind::Invalid);
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail("invalid JSON in reply: " + std::string(base::JSONErrorText(e.what())),
                ErrorKind::Invalid);
  }
}

}  // namespace vantro::mcp
