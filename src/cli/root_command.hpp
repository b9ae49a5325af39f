// Runs a command line against the command tree.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/commands.hpp"

namespace vantro::cli {

// Parses args (without the program name) against root and runs the chosen command. Help and the
// version go to console.out. A failure is reported on console.err as "Error: <message>" followed
// by the command's usage, and returned so that the caller can print it once more and exit 1.
// The root with no subcommand shows its help.
Status Execute(const Command& root, const std::vector<std::string>& args, const Console& console);

// Builds the program's command tree over `actions` and runs args on it.
Status ExecuteCommandLine(const std::vector<std::string>& args,
                          const CommandActions& actions = DefaultCommandActions(),
                          const Console& console = {});

}  // namespace vantro::cli
