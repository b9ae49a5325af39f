// The Model Context Protocol over standard input and output: newline-delimited JSON-RPC 2.0, the
// initialisation handshake, ping, tool listing and tool calls. Calls run on threads of their own,
// so a slow one never holds up the reader, pings or other calls; a cancelled call's context is
// cancelled and its answer dropped. Only protocol messages are written to the output.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vantro::mcp {

// Newest first; an initialize asking for another version is answered with the first.
inline const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                           "2024-11-05"};

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerBusy = -32000;

struct ServerInfo {
  std::string Name;
  std::string Version;
};

struct ToolParam {
  std::string Name;
  std::string Type;  // "string", "number" or "boolean"
  std::string Description;
  bool Required = false;
};

struct ToolHints {
  bool ReadOnly = false;
  bool Destructive = false;
  bool Idempotent = false;
  bool OpenWorld = true;
};

struct CallToolRequest {
  std::string Name;
  nlohmann::json Arguments = nlohmann::json::object();  // always an object
};

// What a tool call answers: one text item, flagged as an error or not.
struct ToolResult {
  std::string Text;
  bool IsError = false;
};

// Runs on a thread of its own; `ctx` is cancelled when the client cancels the call or the server
// stops.
using ToolHandler =
    std::function<ToolResult(const std::shared_ptr<base::Context>& ctx, const CallToolRequest&)>;

struct Tool {
  std::string Name;
  std::string Description;
  std::vector<ToolParam> Params;
  ToolHints Hints;
  ToolHandler Handler;
};

struct ServerLimits {
  // A longer input line is answered with a parse error and skipped without being kept.
  std::size_t MaxLineBytes = 4 * 1024 * 1024;
  // Calls running at once; one more is answered with a "server busy" error.
  std::size_t MaxConcurrentCalls = 64;
};

class StdioServer {
 public:
  explicit StdioServer(ServerInfo info, ServerLimits limits = {});
  ~StdioServer();
  StdioServer(const StdioServer&) = delete;
  StdioServer& operator=(const StdioServer&) = delete;

  // Tools are listed in the order they were added. Add them all before Serve.
  void AddTool(Tool tool);

  // The "tools" array of a tools/list answer.
  nlohmann::json ListTools() const;

  // Reads messages from `in_fd` and writes answers to `out_fd` until the input ends (calls in
  // flight still finish and answer) or `stop` is cancelled (calls in flight are cancelled and
  // not answered). Fails only when the input cannot be read or the output cannot be written.
  Status Serve(int in_fd, int out_fd, const std::shared_ptr<base::Context>& stop);

 private:
  class Session;
  const ServerInfo info_;
  const ServerLimits limits_;
  std::vector<Tool> tools_;
};

}  // namespace vantro::mcp
