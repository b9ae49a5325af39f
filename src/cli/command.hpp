// A parser-independent description of a command: usage, help texts, flags bound to storage, and
// the action. root_command turns these into the real parser and renders their help.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace vantro::cli {

// Where a command writes its normal output and where errors and usage go.
struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

struct Flag {
  std::string name;    // long name without dashes: "pool-size"
  char shorthand = 0;  // 0 = none
  // A list flag takes one value per occurrence, kept in command-line order.
  std::variant<bool*, std::string*, int*, std::vector<std::string>*> target;
  std::string help;
  bool* changed = nullptr;  // set to whether the flag was given on the command line
};

inline constexpr int kAnyArgs = -1;

struct Command {
  std::string use;  // first word is the name: "tcp [port or host:port]"
  std::string short_help;
  std::string long_help;
  int exact_args = kAnyArgs;  // kAnyArgs: any number, ignored
  std::vector<Flag> flags;    // this command's own flags
  std::vector<Flag> global;   // flags inherited by every subcommand (root only)
  std::string version;        // non-empty: the command has --version (root only)
  std::vector<Command> commands;
  // Root only: runs before any subcommand's action, with the global flags parsed; its error is
  // reported like the action's.
  std::function<Status()> before_run;
  // Absent: the command only groups subcommands and shows its help.
  std::function<Status(const std::vector<std::string>& args, const Console& console)> run;

  std::string name() const { return use.substr(0, use.find(' ')); }
};

}  // namespace vantro::cli
