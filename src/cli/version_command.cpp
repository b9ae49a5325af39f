// The version command.
#include <fmt/format.h>

#include "cli/commands.hpp"
#include "version/build_info.hpp"

namespace vantro::cli {

// Ignores its arguments, prints the build's version text and a newline on the console's output,
// and always succeeds.
Command versionCmd() {
  Command cmd;
  cmd.use = "version";
  cmd.short_help = "Show version";
  cmd.run = [](const std::vector<std::string>&, const Console& console) -> Status {
    fmt::print(console.out, "{}\n", version::String(version::Get()));
    return Ok();
  };
  return cmd;
}

}  // namespace vantro::cli
