// The run command: several HTTP tunnels from one run configuration file.
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/run_settings.hpp"
#include "config/run_config.hpp"

namespace vantro::cli {

Status runRunCommand(const GlobalOptions& global, const RunCommandOptions& options) {
  auto cfg = config::LoadRunConfig(options.config_path);
  if (!cfg) return std::unexpected(cfg.error());  // the reader's messages, as they are
  if (auto resolved = resolveRunSettings(global, *cfg); !resolved) return resolved;
  if (options.check) {
    std::int64_t slots = 0;
    for (const auto& tunnel : cfg->Tunnels) slots += tunnel.PoolSize;
    const std::string line = fmt::format(
        "Configuration valid: {} {} (server {}, {} total WebSocket slots)\n", cfg->Tunnels.size(),
        cfg->Tunnels.size() == 1 ? "tunnel" : "tunnels", cfg->Server, slots);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return Ok();
  }
  // The file is valid; keeping its tunnels up is what this build cannot do yet.
  return Fail(
      "running the tunnels of a run file is not available in this build yet (--check validates "
      "the file)");
}

Command runCmd(const GlobalOptions& global, RunAction action) {
  auto flags = std::make_shared<RunCommandOptions>();
  Command cmd;
  cmd.use = "run <config.yaml>";
  cmd.short_help = "Run multiple tunnels from one configuration";
  cmd.exact_args = 1;
  cmd.flags = {
      {"check", 0, &flags->check,
       "Validate the configuration without starting listeners or tunnels"},
  };
  cmd.run = [&global, action = std::move(action), flags](const std::vector<std::string>& args,
                                                         const Console&) {
    RunCommandOptions options = *flags;
    options.config_path = args.at(0);
    return action(global, options);
  };
  return cmd;
}

}  // namespace vantro::cli
