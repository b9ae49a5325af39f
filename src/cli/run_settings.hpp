// The run command's settings: the server URL and each tunnel's pool size, from the command
// line, the environment and the run file, in that order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/command_options.hpp"
#include "config/run_config.hpp"

namespace vantro::cli {

// Fixes the server URL and every tunnel's pool size in the record.
Status resolveRunSettings(const GlobalOptions& global, config::RunConfig& cfg);
Status resolveRunTunnelPoolSizes(const GlobalOptions& global, config::RunConfig& cfg);
// The origin URL a server text names (lower-cased scheme, "://" and the authority as written).
Result<std::string> normalizeRunServer(std::string_view text);
Status validateRunPoolSize(std::int64_t size);

}  // namespace vantro::cli
