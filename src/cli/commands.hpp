// The command tree: one builder per command, and the actions the commands hand over to.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/command_options.hpp"

namespace vantro::cli {

using TCPAction = std::function<Status(const GlobalOptions&, const TCPCommandOptions&)>;
using HTTPAction = std::function<Status(const GlobalOptions&, const HTTPCommandOptions&)>;
using ServeAction = std::function<Status(const GlobalOptions&, const ServeCommandOptions&)>;
using RunAction = std::function<Status(const GlobalOptions&, const RunCommandOptions&)>;
using SimpleAction = std::function<Status(const GlobalOptions&)>;

// What each command runs once its flags are parsed. Tests swap these to see what a command line
// resolves to.
struct CommandActions {
  TCPAction tcp;
  HTTPAction http;
  ServeAction serve;
  RunAction run;
  SimpleAction status;
  SimpleAction login;
  SimpleAction logout;
  SimpleAction mcp;
};

// The program's real actions.
CommandActions DefaultCommandActions();

Status runTCPCommand(const GlobalOptions& global, const TCPCommandOptions& options);
// The foreground TCP tunnel: connect, create, banner, reconnect until interrupted or expired.
Status runTCPTunnel(const GlobalOptions& global, const TCPCommandOptions& options);
Status runHTTPTunnel(const GlobalOptions& global, const HTTPCommandOptions& options);
Status runHTTPCommand(const GlobalOptions& global, const HTTPCommandOptions& options);
Status runServeCommand(const GlobalOptions& global, const ServeCommandOptions& options);
// Serves the directory through a static origin and runs the HTTP tunnel to it; the origin is
// closed when the tunnel ends.
Status runStaticTunnel(const GlobalOptions& global, const ServeCommandOptions& options);
Status runRunCommand(const GlobalOptions& global, const RunCommandOptions& options);
Status runStatusCommand(const GlobalOptions& global);
Status runLoginCommand(const GlobalOptions& global);
Status runLogoutCommand(const GlobalOptions& global);
Status runMCPCommand(const GlobalOptions& global);

// Builders. `global` is filled by the parser before any action runs and must outlive the command.
Command tcpCmd(const GlobalOptions& global, TCPAction action);
Command httpCmd(const GlobalOptions& global, HTTPAction action);
Command newServeCommand(const GlobalOptions& global, ServeAction runner);
Command runCmd(const GlobalOptions& global, RunAction action);
Command statusCmd(const GlobalOptions& global, SimpleAction action);
Command versionCmd();
Command loginCmd(const GlobalOptions& global, SimpleAction action);
Command logoutCmd(const GlobalOptions& global, SimpleAction action);
Command mcpCmd(const GlobalOptions& global, SimpleAction action);

// The root command with the global flags bound to `global` and every subcommand in order.
Command rootCmd(GlobalOptions& global, const CommandActions& actions);

}  // namespace vantro::cli
