// The account commands: status, login and logout.
#include "cli/commands.hpp"
#include "cli/login.hpp"

namespace vantro::cli {
namespace {

// The action runs with `global` as parsed at run time, not at construction; `global` is captured
// by reference and must outlive the command. Positional arguments and the console are ignored.
Command simpleCommand(std::string use, std::string short_help, const GlobalOptions& global,
                      SimpleAction action) {
  Command cmd;
  cmd.use = std::move(use);
  cmd.short_help = std::move(short_help);
  cmd.run = [&global, action = std::move(action)](const std::vector<std::string>&, const Console&) {
    return action(global);
  };
  return cmd;
}

}  // namespace

Status runStatusCommand(const GlobalOptions&) {
  return showStatus();
}

Status runLoginCommand(const GlobalOptions&) {
  // The login flow reads its answers line by line from standard input.
  LineReader reader = newStdinReader();
  // Its result is not used; the command reports success once the flow returns.
  doLogin(reader);
  return Ok();
}

Status runLogoutCommand(const GlobalOptions&) {
  doLogout();
  return Ok();
}

// These three builders differ only in name and help text; the action is supplied by the caller.
Command statusCmd(const GlobalOptions& global, SimpleAction action) {
  return simpleCommand("status", "Show tunnel status", global, std::move(action));
}

Command loginCmd(const GlobalOptions& global, SimpleAction action) {
  return simpleCommand("login", "Log in to Vantro via browser", global, std::move(action));
}

Command logoutCmd(const GlobalOptions& global, SimpleAction action) {
  return simpleCommand("logout", "Log out and clear saved session", global, std::move(action));
}

}  // namespace vantro::cli
