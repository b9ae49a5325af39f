// The thin operating-system layer (POSIX here): what the rest of the program needs from the OS
// and nothing else.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace vantro::base {

// True when the descriptor is a terminal; false for anything else, invalid descriptors included.
bool IsConsole(int fd);

// Raises the soft limit on open descriptors to the hard limit: a busy tunnel holds two
// sockets per visitor connection. Best effort.
void RaiseOpenFileLimit();

// Starts the user's browser on `url` without waiting for it: the program named by BROWSER when
// that is set, else xdg-open, with the address as its one argument (no shell). Fails only when
// the program cannot be started.
Status OpenBrowser(const std::string& url);

// "<os>/<arch>" of this build, as Go names them ("linux/amd64").
std::string PlatformName();

// Absolute path of the running executable.
Result<std::string> ExecutablePath();

// The arguments this process was started with, without the program name.
Result<std::vector<std::string>> CommandLineArguments();

// Replaces this process with the program at `path` (argv[0] is the path), keeping its standard
// streams and environment. Buffered standard output is flushed first. Returns only on failure.
Status ExecProgram(const std::string& path, const std::vector<std::string>& args);

}  // namespace vantro::base
