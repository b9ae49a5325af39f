/*
 * Builds help and usage text from a Command: each flag becomes a two-column line whose help text
 * is aligned to the widest flag column, and the lines are grouped into local and global sections.
 * Only the root lists the global flags among its own; a subcommand shows them in a separate Global
 * Flags section. renderHelp puts the long help (or the short help) in front of renderUsage's
 * block.
 */
#include "cli/help.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vantro::cli {
namespace {

struct FlagLine {
  std::string left;  // "  -n, --name string"
  std::string help;
};

std::string typeName(const Flag& flag) {
  struct Visitor {
    // A boolean flag takes no value, so its type column stays empty.
    std::string operator()(bool*) const { return ""; }
    std::string operator()(std::string*) const { return " string"; }
    std::string operator()(int*) const { return " int"; }
    std::string operator()(std::vector<std::string>*) const { return " strings"; }
  };
  return std::visit(Visitor{}, flag.target);
}

FlagLine flagLine(char shorthand, const std::string& name, const std::string& type,
                  const std::string& help) {
  std::string left = shorthand != 0 ? fmt::format("  -{}, --{}", shorthand, name)
                                    : fmt::format("      --{}", name);
  return {left + type, help};
}

std::string renderFlags(const std::vector<FlagLine>& lines) {
  size_t width = 0;
  // Help text starts three spaces after the widest left column; e.g. with left columns of 12 and
  // 15 characters, every help text begins at column 18.
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const auto& l : lines) {
    out += l.left;
    out.append(width - l.left.size() + 3, ' ');
    out += l.help;
    out += '\n';
  }
  return out;
}

std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

std::string formatExamples(const std::vector<Example>& examples) {
  size_t width = 0;
  for (const auto& e : examples) {
    // Only commands that have a remark set the column width, so a long command without a remark
    // does not push the other remarks out.
    if (!e.remark.empty()) width = std::max(width, e.command.size());
  }
  std::string out = "Examples:";
  for (const auto& e : examples) {
    out += "\n  " + e.command;
    if (!e.remark.empty()) {
      out.append(width - e.command.size() + 2, ' ');
      out += e.remark;
    }
  }
  return out;
}

std::string renderUsage(const Command& cmd, const Command& root) {
  const bool is_root = &cmd == &root;
  const std::string path = is_root ? root.name() : root.name() + " " + cmd.name();
  std::string out = "Usage:";
  // A command that has no run action gets no "[flags]" usage line, only the "[command]" line.
  if (cmd.run) {
    const std::string use = is_root ? root.name() : root.name() + " " + cmd.use;
    out += "\n  " + use + " [flags]";
  }
  if (!cmd.commands.empty()) out += "\n  " + path + " [command]";

  if (!cmd.commands.empty()) {
    // Names are padded to at least 11 characters, or to the longest subcommand name when that is
    // longer.
    size_t pad = 11;
    for (const auto& sub : cmd.commands) pad = std::max(pad, sub.name().size());
    out += "\n\nAvailable Commands:";
    for (const auto& sub : cmd.commands) {
      out += fmt::format("\n  {:<{}} {}", sub.name(), pad, sub.short_help);
    }
  }

  // The root's own flags include the global ones; subcommands list those separately.
  std::vector<FlagLine> local;
  if (is_root) {
    for (const auto& f : root.global)
      local.push_back(flagLine(f.shorthand, f.name, typeName(f), f.help));
  }
  for (const auto& f : cmd.flags)
    local.push_back(flagLine(f.shorthand, f.name, typeName(f), f.help));
  // --help is always listed; --version is listed only for a command that has a version string.
  local.push_back(flagLine('h', "help", "", "help for " + cmd.name()));
  if (!cmd.version.empty())
    local.push_back(flagLine(0, "version", "", "version for " + cmd.name()));
  // The trim removes the newline after the last flag line, because every section adds its own
  // leading line breaks.
  out += "\n\nFlags:\n" + trimTrailingSpace(renderFlags(local));

  if (!is_root && !root.global.empty()) {
    std::vector<FlagLine> global;
    for (const auto& f : root.global)
      global.push_back(flagLine(f.shorthand, f.name, typeName(f), f.help));
    out += "\n\nGlobal Flags:\n" + trimTrailingSpace(renderFlags(global));
  }

  if (!cmd.commands.empty()) {
    out +=
        fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", path);
  }
  return out + "\n";
}

std::string renderHelp(const Command& cmd, const Command& root) {
  const std::string& text = cmd.long_help.empty() ? cmd.short_help : cmd.long_help;
  return trimTrailingSpace(text) + "\n\n" + renderUsage(cmd, root);
}

}  // namespace vantro::cli
