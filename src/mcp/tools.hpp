// The account tools of `vantro mcp`: the nine operations on the account API, how their values
// and errors become tool results, the tool table and the server that offers it on stdio.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mcp/api_client.hpp"
#include "mcp/stdio_server.hpp"

namespace vantro::mcp {

// One operation: the call's context and request in, a value to write as JSON or an error out.
using toolHandler = std::function<Result<nlohmann::json>(const std::shared_ptr<base::Context>&,
                                                         const CallToolRequest&)>;

// The operations, bound to the shared client (and, for reserve_subdomain, the public domain).
struct AccountOperations {
  mcpAPIClient client;
  std::string public_domain;

  Result<nlohmann::json> handleGetAccount(const std::shared_ptr<base::Context>& ctx,
                                          const CallToolRequest& request) const;
  Result<nlohmann::json> handleListTunnels(const std::shared_ptr<base::Context>& ctx,
                                           const CallToolRequest& request) const;
  Result<nlohmann::json> handleListSubdomains(const std::shared_ptr<base::Context>& ctx,
                                              const CallToolRequest& request) const;
  Result<nlohmann::json> handleListCustomDomains(const std::shared_ptr<base::Context>& ctx,
                                                 const CallToolRequest& request) const;
  Result<nlohmann::json> handleListServiceTokens(const std::shared_ptr<base::Context>& ctx,
                                                 const CallToolRequest& request) const;
  Result<nlohmann::json> handleReserveSubdomain(const std::shared_ptr<base::Context>& ctx,
                                                const CallToolRequest& request) const;
  Result<nlohmann::json> handleReleaseSubdomain(const std::shared_ptr<base::Context>& ctx,
                                                const CallToolRequest& request) const;
  Result<nlohmann::json> handleCreateServiceToken(const std::shared_ptr<base::Context>& ctx,
                                                  const CallToolRequest& request) const;
  Result<nlohmann::json> handleRevokeServiceToken(const std::shared_ptr<base::Context>& ctx,
                                                  const CallToolRequest& request) const;
};

// An error becomes an error result with its message; a value becomes its JSON text, two-space
// indented with sorted keys and "<", ">", "&" escaped.
ToolHandler wrapHandler(toolHandler handler);

// The nine tools in their listed order, each calling its operation.
std::vector<Tool> AccountTools(std::shared_ptr<const AccountOperations> operations);

// The whole `mcp` command: the client from the environment (a bad VANTRO_API_BASE fails before
// anything is served), the tools, and serving on `in_fd`/`out_fd` until the input ends or `stop`
// is cancelled.
Status runMCPServer(const MCPSettings& settings, const std::shared_ptr<base::Context>& stop,
                    int in_fd = 0, int out_fd = 1);

}  // namespace vantro::mcp
