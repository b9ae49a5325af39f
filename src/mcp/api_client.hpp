// The account API client of the MCP server: where requests go (VANTRO_API_BASE or the app
// origin), the bearer token (VANTRO_TOKEN), one request, and the reading of a reply into a value
// or an error text the AI client can act on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vantro::mcp {

// The service endpoints and build the server runs with.
struct MCPSettings {
  std::string AppOrigin;     // dashboard and account API; named in the token messages
  std::string PublicDomain;  // DNS suffix of public tunnel names
  std::string Version;       // the program's version, reported to clients
};

struct APITimings {
  std::chrono::milliseconds RequestTimeout{15000};  // whole request
};

struct APIReply {
  std::string Body;
  long Status = 0;
};

// One per server, shared by every tool call; never changed after creation.
struct mcpAPIClient {
  std::string base;        // every request path is appended to it as it is
  std::string token;       // bearer token; may be empty
  std::string app_origin;  // the built-in origin the token messages name
  APITimings timings;

  // One request with the call's context; `body` is sent as JSON when given. Any status is a
  // reply; a transport failure is "reach vantro API: <cause>".
  Result<APIReply> doRequest(const std::shared_ptr<base::Context>& ctx, std::string_view method,
                             std::string_view path, const nlohmann::json* body = nullptr) const;
};

// Returns the value of an environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// VANTRO_API_BASE (trimmed; empty means the app origin) and VANTRO_TOKEN (trimmed; an empty
// token is reported by the first request). A bad base is the error of validateMCPAPIBase.
Result<mcpAPIClient> newMCPAPIClient(const MCPSettings& settings, const EnvLookup& lookup = {});

// https, or plain http when the host is exactly localhost, 127.0.0.1 or ::1.
Status validateMCPAPIBase(std::string_view raw);

// 401: the token message. 2xx: the reply parsed into `destination` when one is given. Anything
// else: "METHOD PATH: message" from the reply's JSON `message`, or
// "METHOD PATH: status N — body" when there is none.
Status decodeOrError(const APIReply& reply, std::string_view method, std::string_view path,
                     nlohmann::json* destination, std::string_view app_origin);

}  // namespace vantro::mcp
