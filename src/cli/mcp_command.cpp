// The mcp command: an MCP server on standard input and output for AI clients.
#include <csignal>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/foreground.hpp"
#include "config/endpoints.hpp"
#include "mcp/tools.hpp"
#include "version/build_info.hpp"

namespace vantro::cli {
namespace {

std::string mcpLongHelp() {
  return fmt::format(
      "Run Vantro as a Model Context Protocol (MCP) server.\n"
      "\n"
      "This starts a long-running process that speaks JSON-RPC over stdin/stdout,\n"
      "letting AI clients (Claude Desktop, Cursor, Zed, Windsurf, Claude Code) manage\n"
      "your Vantro infrastructure through chat.\n"
      "\n"
      "Authentication uses VANTRO_TOKEN from the environment. Mint a token at\n"
      "{}/tokens.\n"
      "\n"
      "Example Claude Desktop configuration:\n"
      "\n"
      "  {{\n"
      "    \"mcpServers\": {{\n"
      "      \"vantro\": {{\n"
      "        \"command\": \"vantro\",\n"
      "        \"args\": [\"mcp\"],\n"
      "        \"env\": {{\n"
      "          \"VANTRO_TOKEN\": \"vt_svc_...\"\n"
      "        }}\n"
      "      }}\n"
      "    }}\n"
      "  }}",
      config::AppOrigin());
}

}  // namespace

Status runMCPCommand(const GlobalOptions&) {
  // A client that goes away closes our standard output: the write fails and the server ends,
  // instead of the process being killed by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM cancel the serving context: the server stops and the command ends cleanly.
  DriverEvents events;
  return mcp::runMCPServer(mcp::MCPSettings{.AppOrigin = config::AppOrigin(),
                                            .PublicDomain = config::PublicDomain(),
                                            .Version = version::Version()},
                           events.interruptContext());
}

Command mcpCmd(const GlobalOptions& global, SimpleAction action) {
  Command cmd;
  cmd.use = "mcp";
  cmd.short_help = "Run as an MCP server (stdio) for AI clients";
  cmd.long_help = mcpLongHelp();
  cmd.run = [&global, action = std::move(action)](const std::vector<std::string>&, const Console&) {
    return action(global);
  };
  return cmd;
}

}  // namespace vantro::cli
