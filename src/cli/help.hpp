// Help and usage text of a command, in the familiar Usage / Available Commands / Flags layout.
#pragma once

#include <string>
#include <vector>

#include "cli/command.hpp"

namespace vantro::cli {

struct Example {
  std::string command;
  std::string remark;  // may be empty
};

// "Examples:" and one indented line per example, remarks aligned in one column.
std::string formatExamples(const std::vector<Example>& examples);

// The usage block printed with an error: usage line, subcommands, flags, global flags.
std::string renderUsage(const Command& cmd, const Command& root);

// What --help prints: the long help (or the short one), a blank line and the usage block.
std::string renderHelp(const Command& cmd, const Command& root);

}  // namespace vantro::cli
