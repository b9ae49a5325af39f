// Where a client finds the edge: the WebSocket URL made from the server URL.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vantro::client {

// http(s) becomes ws(s) and the path "/ws"; a query stays. Errors read
// "invalid server URL: parse "<url>": <reason>".
Result<std::string> EdgeWebSocketURL(const std::string& server_url);

}  // namespace vantro::client
