// The run command: several HTTP tunnels from one run configuration file.
#include <memory>

#include "cli/commands.hpp"

namespace vantro::cli {

Status runRunCommand(const GlobalOptions&, const RunCommandOptions&) {
  return notAvailable("the run command");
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
