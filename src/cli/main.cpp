// Entry point: colour decision, service endpoints, then interactive mode or the command tree.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "cli/interactive.hpp"
#include "cli/root_command.hpp"
#include "cli/ui.hpp"
#include "config/endpoints.hpp"

// Colour and the open-file limit are set first. If loading the endpoints fails, no command runs
// and that error is printed. With no arguments interactive mode starts; otherwise the words after
// the program name go to the command tree.
int main(int argc, char** argv) {
  vantro::cli::initColor();
  vantro::base::RaiseOpenFileLimit();

  vantro::Status status = vantro::config::LoadEndpoints();
  if (status) {
    if (argc <= 1) {
      status = vantro::cli::runInteractive();
    } else {
      status = vantro::cli::ExecuteCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    }
  }
  if (!status) {
    fmt::print(stderr, "Error: {}\n", status.error().message());
    return 1;
  }
  return 0;
}
