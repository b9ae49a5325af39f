// The thin operating-system layer (POSIX here): what the rest of the program needs from the OS
// and nothing else.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vantro::base {

// True when the descriptor is a terminal; false for anything else, invalid descriptors included.
bool IsConsole(int fd);

// Absolute path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace vantro::base
