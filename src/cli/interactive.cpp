#include "cli/interactive.hpp"

#include "cli/commands.hpp"

namespace vantro::cli {

Status runInteractive() {
  return notAvailable("interactive mode");
}

}  // namespace vantro::cli
