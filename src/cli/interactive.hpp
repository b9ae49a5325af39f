// Interactive mode: the console dialogue started when vantro is run without arguments. It greets,
// updates the program, logs in through the browser when needed, then asks for local ports and
// runs a TCP tunnel for each until the user leaves.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "cli/domain_picker.hpp"
#include "cli/login.hpp"

namespace vantro::cli {

struct InteractiveTimings {
  std::chrono::nanoseconds ReconnectPause{std::chrono::seconds(3)};  // after a lost connection
  DomainLookupTimings Lookups;
};

// Runs the dialogue; the process ends inside it (after "exit", "quit", "logout", the end of
// input, an update restart or a failed login).
Status runInteractive();
[[noreturn]] void interactiveMode(const InteractiveTimings& timings = {});

// Installs a newer release and restarts into it; says nothing when there is none or the check
// fails, and goes on with this program when the update fails.
void checkAndUpdate(LineReader& reader);

// One tunnel session for what the user typed: returns when the user stops it, the tunnel expires,
// or connecting or creating fails. A lost connection is retried with the name first given.
void doStartTunnel(LineReader& reader, const std::string& input, bool vpn_only,
                   const InteractiveTimings& timings = {});

}  // namespace vantro::cli
