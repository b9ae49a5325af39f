// Maps the command tree onto CLI11. CLI11 does the tokenising (long and short flags, bundled
// shorthands, "--name=value", "--"); help, argument counts and error reports are ours, so that
// every command reads and fails the same way.
#include "cli/root_command.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cli/help.hpp"

namespace vantro::cli {
namespace {

// One command as registered with the parser, with the storage the parser fills.
struct Bound {
  // The command definition this entry was registered for.
  const Command* command = nullptr;
  CLI::App* app = nullptr;
  // Set by -h/--help, which replaces CLI11's own help flag.
  bool help = false;
  // The positional words the parser gives to this command.
  std::vector<std::string> args;
  // Pairs each Flag with its CLI11 option so that the changed markers can be set after parsing.
  std::vector<std::pair<const Flag*, CLI::Option*>> options;
};

// Combines the lambdas into one visitor for std::visit over flag.target.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

CLI::Option* addFlag(CLI::App& app, const Flag& flag) {
  // Example: shorthand 'p' with the name "port" gives "-p,--port"; without a shorthand only
  // "--port".
  const std::string names =
      flag.shorthand != 0 ? fmt::format("-{},--{}", flag.shorthand, flag.name) : "--" + flag.name;
  return std::visit(Overloaded{
                        [&](bool* t) { return app.add_flag(names, *t); },
                        [&](std::string* t) { return app.add_option(names, *t); },
                        [&](int* t) { return app.add_option(names, *t); },
                        // One value per occurrence; a following word stays a positional argument.
                        [&](std::vector<std::string>* t) {
                          return app.add_option(names, *t)
                              ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                              ->allow_extra_args(false);
                        },
                    },
                    flag.target);
}

void bindFlags(Bound& b, const std::vector<Flag>& flags) {
  for (const auto& f : flags) b.options.emplace_back(&f, addFlag(*b.app, f));
}

void bindCommon(Bound& b) {
  // Removing CLI11's help flag lets -h/--help only set b.help, so the help text comes from
  // renderHelp.
  b.app->set_help_flag();
  b.app->add_flag("-h,--help", b.help);
  b.app->add_option("args", b.args);
}

// "--name=" means an empty value; CLI11 would take the next word instead.
std::vector<std::string> splitEmptyValues(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool options_ended = false;
  for (const auto& a : args) {
    if (a == "--") options_ended = true;
    // Example: "--tag=" becomes "--tag" followed by "". "--=" is too short, "--a=b=" has an
    // earlier '=' and stays as it is, and nothing after "--" is split.
    if (!options_ended && a.size() > 3 && a.starts_with("--") && a.back() == '=' &&
        a.find('=') == a.size() - 1) {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(a);
  }
  return out;
}

std::string unknownFlagMessage(const std::string& arg) {
  if (arg.starts_with("--")) return "unknown flag: " + arg.substr(0, arg.find('='));
  // Example: "--color=red" gives "unknown flag: --color", and "-xv" gives "unknown shorthand flag:
  // 'x' in -xv".
  return fmt::format("unknown shorthand flag: '{}' in {}", arg.size() > 1 ? arg[1] : '-', arg);
}

// CLI11's wording for a few common mistakes, rephrased to name the flag the user typed.
std::string parseErrorMessage(const CLI::ParseError& e) {
  std::string msg = e.what();
  // Example: "Could not convert: --port = abc" becomes invalid argument "abc" for "--port" flag.
  if (e.get_name() == "ConversionError" && msg.starts_with("Could not convert: ")) {
    auto rest = msg.substr(std::string_view("Could not convert: ").size());
    auto eq = rest.find(" = ");
    if (eq != std::string::npos) {
      return fmt::format("invalid argument \"{}\" for \"{}\" flag", rest.substr(eq + 3),
                         rest.substr(0, eq));
    }
  }
  if (e.get_name() == "ArgumentMismatch" && msg.ends_with(" missing")) {
    auto colon = msg.find(':');
    // The text before the first colon is taken as the flag name.
    if (colon != std::string::npos) return "flag needs an argument: " + msg.substr(0, colon);
  }
  return msg;
}

Status report(const Console& console, const Command& cmd, const Command& root, Error err) {
  // Prints the error and the command's usage to console.err, then returns the error unchanged.
  fmt::print(console.err, "Error: {}\n{}\n", err.message(), renderUsage(cmd, root));
  return std::unexpected(std::move(err));
}

}  // namespace

Status Execute(const Command& root, const std::vector<std::string>& args, const Console& console) {
  CLI::App app{root.short_help, root.name()};
  Bound root_bound;
  root_bound.command = &root;
  root_bound.app = &app;
  std::vector<std::unique_ptr<Bound>> subs;
  bool version = false;
  try {
    app.fallthrough();             // global flags are accepted after the subcommand too
    app.require_subcommand(0, 1);  // later command names are plain arguments
    app.allow_extras();            // unknown flags are reported below, per command
    // With TakeLast a repeated flag keeps its last value. Vector flags override this with TakeAll.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    bindCommon(root_bound);
    bindFlags(root_bound, root.global);
    bindFlags(root_bound, root.flags);
    if (!root.version.empty()) app.add_flag("--version", version);
    for (const auto& cmd : root.commands) {
      auto b = std::make_unique<Bound>();
      b->command = &cmd;
      b->app = app.add_subcommand(cmd.name(), cmd.short_help);
      b->app->fallthrough();
      bindCommon(*b);
      bindFlags(*b, cmd.flags);
      subs.push_back(std::move(b));
    }
  } catch (const std::exception& e) {
    // Any exception while registering becomes a failure before anything is parsed.
    return Failf("command line setup: {}", e.what());
  }

  auto selected = [&]() -> Bound& {
    for (auto& b : subs) {
      // require_subcommand(0, 1) allows at most one parsed subcommand; with none, the root is the
      // selected command.
      if (b->app->parsed()) return *b;
    }
    return root_bound;
  };

  std::vector<std::string> reversed = splitEmptyValues(args);
  // CLI11's vector parse expects the arguments in reverse order and consumes them from the back.
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // A parse error is reported against the command reached so far, with that command's usage.
    return report(console, *selected().command, root,
                  Error(parseErrorMessage(e), ErrorKind::Invalid));
  } catch (const std::exception& e) {
    return report(console, *selected().command, root, Error(e.what(), ErrorKind::Invalid));
  }

  // A word before the subcommand that names no command.
  if (!root_bound.args.empty()) {
    Error err(
        fmt::format("unknown command \"{}\" for \"{}\"", root_bound.args.front(), root.name()),
        ErrorKind::Invalid);
    // The root never takes positional words. The first stray word is named, with only a short hint
    // instead of the usage.
    fmt::print(console.err, "Error: {}\nRun '{} --help' for usage.\n", err.message(), root.name());
    return std::unexpected(std::move(err));
  }

  Bound& cmd = selected();
  const bool is_root = &cmd == &root_bound;
  // Flags of the root and of the selected command can both be given, so both sets update their
  // changed markers. For the root itself the same set is visited twice, with the same result.
  for (Bound* b : {&root_bound, &cmd}) {
    for (auto& [flag, opt] : b->options) {
      if (flag->changed != nullptr) *flag->changed = opt->count() > 0;
    }
  }

  // Positional words go into args, so any extras left are unknown flags. The first one is reported
  // and a lone "--" is skipped.
  for (const auto& extra : app.remaining(true)) {
    if (extra == "--") continue;
    return report(console, *cmd.command, root,
                  Error(unknownFlagMessage(extra), ErrorKind::Invalid));
  }
  // --version belongs to the root alone.
  if (!is_root && version) {
    return report(console, *cmd.command, root,
                  Error("unknown flag: --version", ErrorKind::Invalid));
  }
  // Help wins over everything below it, --version and the argument count included.
  if (cmd.help || root_bound.help) {
    fmt::print(console.out, "{}", renderHelp(*cmd.command, root));
    return Ok();
  }
  if (is_root) {
    if (version) {
      fmt::print(console.out, "{}\n", root.version);
      return Ok();
    }
    // A root without a run action shows its help.
    if (!root.run) {
      fmt::print(console.out, "{}", renderHelp(root, root));
      return Ok();
    }
  }

  const Command& command = *cmd.command;
  // kAnyArgs turns the count check off; otherwise the count must match exactly.
  if (command.exact_args != kAnyArgs && static_cast<int>(cmd.args.size()) != command.exact_args) {
    return report(
        console, command, root,
        Error(fmt::format("accepts {} arg(s), received {}", command.exact_args, cmd.args.size()),
              ErrorKind::Invalid));
  }
  if (!command.run) {
    fmt::print(console.out, "{}", renderHelp(command, root));
    return Ok();
  }
  // before_run runs only after every check has passed, just before the command, and a failure in
  // it stops the command.
  if (root.before_run) {
    if (auto st = root.before_run(); !st)
      return report(console, command, root, std::move(st.error()));
  }
  if (auto st = command.run(cmd.args, console); !st) {
    return report(console, command, root, std::move(st.error()));
  }
  return Ok();
}

Status ExecuteCommandLine(const std::vector<std::string>& args, const CommandActions& actions,
                          const Console& console) {
  GlobalOptions global;
  // rootCmd binds the flag targets into global, which lives for the whole Execute call.
  const Command root = rootCmd(global, actions);
  return Execute(root, args, console);
}

}  // namespace vantro::cli
