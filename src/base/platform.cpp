/*
 * Wraps the POSIX calls the program needs: the descriptor limit, terminal checks, starting a
 * browser, naming the build platform, and finding and re-executing the running program. Each
 * function stands alone and keeps no state of its own; the program path and arguments come from
 * /proc, so these functions assume a Linux /proc. OpenBrowser and ExecProgram both build a
 * NUL-terminated argv of pointers into strings that must stay alive until the spawn or exec call
 * returns.
 */
#include "base/platform.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/go_text.hpp"

extern char** environ;

namespace vantro::base {

void RaiseOpenFileLimit() {
  struct rlimit limit {};
  // Any failure to read the limits, or a soft limit already at the hard one, leaves things as they
  // are; the setrlimit result is ignored.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

bool IsConsole(int fd) {
  return fd >= 0 && ::isatty(fd) == 1;
}

Status OpenBrowser(const std::string& url) {
  std::string program = TrimSpace(GetEnv("BROWSER"));
  if (program.empty()) program = "xdg-open";
  // The pointers borrow from `program` and `url`, which outlive the posix_spawnp call; argv[0] is
  // the program name as looked up, and the null entry ends the list.
  std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number rather than setting errno, hence
  // strerror(err).
  const int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) return Failf("exec: {}: {}", Quote(program), std::strerror(err));
  // Nobody waits for the browser; this only keeps its exit from leaving a zombie behind.
  std::thread([pid] {
    int status = 0;
    // Retries only when a signal interrupts the wait; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

std::string PlatformName() {
#if defined(__x86_64__)
  constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* kArch = "arm64";
#else
  constexpr const char* kArch = "unknown";
#endif
  return std::string("linux/") + kArch;
}

Result<std::string> ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    // readlink does not NUL-terminate and returns at most buf.size() bytes, so a result that fills
    // the buffer may have been cut short.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      return Failf("readlink /proc/self/exe: {}", std::strerror(errno));
    }
    // A length strictly below the buffer size proves the whole target was read: with 256 bytes,
    // 255 is complete, 256 leads to a retry with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);  // possibly truncated: try again with more room
  }
  // After the file was replaced (self-update), the kernel appends this marker.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted))
    buf.resize(buf.size() - kDeleted.size());
  return buf;
}

Result<std::vector<std::string>> CommandLineArguments() {
  auto text = ReadFile("/proc/self/cmdline");
  if (!text) return std::unexpected(std::move(text).error());
  // NUL-terminated arguments, the program name first.
  std::vector<std::string> args;
  std::size_t start = 0;
  // The file holds "prog\0a\0b\0": each find stops at a NUL, and the last NUL moves start to
  // size(), which ends the loop; a final argument without a NUL is taken up to the end.
  while (start < text->size()) {
    const auto end = text->find('\0', start);
    args.emplace_back(text->substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Drops argv[0]; an empty file yields an empty list.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

Status ExecProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Flushes every open output stream, because execv discards stdio buffers that were never
  // written.
  std::fflush(nullptr);
  ::execv(path.c_str(), argv.data());
  // execv returns only when it failed, with errno set.
  return Failf("exec: {}: {}", Quote(path), std::strerror(errno));
}

}  // namespace vantro::base
