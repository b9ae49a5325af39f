/*
 * Reads a process's resident memory and open-descriptor count from /proc, raises this process's
 * descriptor soft limit, and reports at compile time whether a sanitizer is built in. The three
 * functions share no state and can be called in any order.
 */
#include "support/proc_usage.hpp"

#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace vantro::testing {

std::string ProcessUsage::Describe() const {
  return fmt::format("RSS {} KiB, {} descriptors", rss_kib, fds);
}

ProcessUsage ReadProcessUsage(pid_t pid) {
  ProcessUsage usage;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    // The line looks like "VmRSS:   1234 kB". substr(6) leaves "   1234 kB", and stol skips the
    // blanks and stops at the space before "kB", giving 1234. If the file cannot be opened or has
    // no such line, rss_kib stays -1.
    if (line.starts_with("VmRSS:")) usage.rss_kib = std::stol(line.substr(6));
  }
  std::error_code ec;
  int fds = 0;
  for (std::filesystem::directory_iterator it(dir + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  // A listing error partway through leaves fds at -1 rather than a partial count.
  if (!ec) usage.fds = fds;
  return usage;
}

long RaiseDescriptorLimit(long wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  // The limit is only ever raised. A wanted value below the current soft limit returns that limit
  // unchanged.
  if (limit.rlim_cur < static_cast<rlim_t>(wanted)) {
    limit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    // The setrlimit result is ignored, and this re-read makes the returned value the limit
    // actually in force, even if raising it failed.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<long>(limit.rlim_cur);
}

// The GCC-style macros are checked first, then Clang's __has_feature. Any other compiler reports
// false.
bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace vantro::testing
