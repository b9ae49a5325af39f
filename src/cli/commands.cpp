// The root command and the program's default actions.
#include "cli/commands.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/go_text.hpp"
#include "base/log_format.hpp"
#include "version/build_info.hpp"

namespace vantro::cli {

// Binds each subcommand to its real driver; a test can pass a CommandActions with other functions
// instead.
CommandActions DefaultCommandActions() {
  return CommandActions{
      .tcp = runTCPCommand,
      .http = runHTTPCommand,
      .serve = runServeCommand,
      .run = runRunCommand,
      .status = runStatusCommand,
      .login = runLoginCommand,
      .logout = runLogoutCommand,
      .mcp = runMCPCommand,
  };
}

// Every flag points into `global`, and before_run captures it by reference, so `global` must
// outlive the returned command and is filled in only when the command line is parsed.
Command rootCmd(GlobalOptions& global, const CommandActions& actions) {
  Command root;
  root.use = "vantro";
  root.short_help = "Vantro - Share your local projects with anyone";
  root.long_help = "Vantro makes your local projects accessible from the internet.";
  root.version = version::String(version::Get());
  // Each entry is name, shorthand, storage, help and, where given, the field recording whether the
  // flag was set.
  root.global = {
      {"config", 0, &global.config, "config file"},
      {"server", 0, &global.server, "Vantro server URL", &global.server_changed},
      {"verbose", 'v', &global.verbose, "verbose output"},
      {"pool-size", 0, &global.pool_size,
       "Number of parallel WebSockets (0 = default 4 for tcp/http/serve; default 1 per tunnel "
       "for run; $VANTRO_POOL_SIZE overrides; max 8)",
       &global.pool_size_changed},
      {"log-format", 0, &global.log_format,
       "Log line format on standard error: text or json ($VANTRO_LOG_FORMAT)",
       &global.log_format_changed},
  };
  root.before_run = [&global]() -> Status {
    // An explicit --log-format wins, even an empty one; otherwise the trimmed VANTRO_LOG_FORMAT is
    // used. The flag value is not trimmed.
    std::string format = global.log_format_changed
                             ? global.log_format
                             : base::TrimSpace(base::GetEnv("VANTRO_LOG_FORMAT"));
    // Unset or empty means text, so text is the default.
    if (format.empty() || format == "text") {
      base::SetLogFormat(base::LogFormat::Text);
    } else if (format == "json") {
      base::SetLogFormat(base::LogFormat::JSON);
    } else {
      // Any other value stops the command before its action runs, with an Invalid error naming the
      // rejected text.
      return Fail(fmt::format("log format must be text or json, not {}", base::Quote(format)),
                  ErrorKind::Invalid);
    }
    return Ok();
  };
  root.commands.push_back(tcpCmd(global, actions.tcp));
  root.commands.push_back(httpCmd(global, actions.http));
  root.commands.push_back(newServeCommand(global, actions.serve));
  root.commands.push_back(runCmd(global, actions.run));
  root.commands.push_back(statusCmd(global, actions.status));
  // The version command takes neither the global options nor an action.
  root.commands.push_back(versionCmd());
  root.commands.push_back(loginCmd(global, actions.login));
  root.commands.push_back(logoutCmd(global, actions.logout));
  root.commands.push_back(mcpCmd(global, actions.mcp));
  return root;
}

}  // namespace vantro::cli
