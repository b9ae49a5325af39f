// Browser login, logout and the account's tunnel list on the console, with the line input
// that interactive mode and the error report offer share.
#pragma once

#include <cstdio>
#include <string>

#include "base/error.hpp"
#include "client/cli_login.hpp"

namespace vantro::cli {

// A buffered reader of standard input (4096 bytes).
struct LineReader {
  int fd = 0;
  std::string buffer;
  bool eof = false;
};

LineReader newStdinReader();
// The next line without surrounding white space; "" at the end of input. Read errors end the
// input.
std::string readLine(LineReader& reader);

// "  Press Enter to exit...", one line of standard input, then the process ends with `code`.
[[noreturn]] void waitAndExit(int code);

// The whole browser login. Returns only after a successful one; otherwise ends the process
// through waitAndExit(1).
void doLogin(LineReader& reader, const client::LoginTimings& timings = {});
void doLogout();
Status showStatus(const client::LoginTimings& timings = {});

// Offers to send `description` to support; never fails.
void offerErrorReport(LineReader& reader, const std::string& description,
                      const client::LoginTimings& timings = {});

}  // namespace vantro::cli
