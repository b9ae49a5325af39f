// Resident memory and open descriptors of a process, from /proc: what leak checks compare.
#pragma once

#include <sys/types.h>

#include <string>

namespace vantro::testing {

struct ProcessUsage {
  long rss_kib = -1;  // VmRSS; -1 when unreadable
  int fds = -1;       // entries of /proc/PID/fd; -1 when unreadable
  std::string Describe() const;
};

ProcessUsage ReadProcessUsage(pid_t pid);

// Raises this process's soft limit on open descriptors to at least `wanted` (at most the hard
// limit); returns the soft limit now in force.
long RaiseDescriptorLimit(long wanted);

// True when this build runs under AddressSanitizer or ThreadSanitizer, whose shadow memory and
// quarantine make resident sizes meaningless for leak checks.
bool UnderSanitizer();

}  // namespace vantro::testing
