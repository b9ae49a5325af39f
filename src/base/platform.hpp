// The thin operating-system layer (POSIX here): what the rest of the program needs from the OS
// and nothing else.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vantro::base {

// True when the descriptor is a terminal; false for anything else, invalid descriptors included.
bool IsConsole(int fd);

// Raises the soft limit on open descriptors to the hard limit: a busy tunnel holds two
// sockets per visitor connection. Best effort.
void RaiseOpenFileLimit();

// Absolute path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace vantro::base
