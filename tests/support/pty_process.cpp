/*
 * Runs a program on a pseudo-terminal created by forkpty, with a canonical, echoing line
 * discipline and unprocessed output, and execve's it in the child. A reader thread polls the
 * master every 50 ms, appends what arrives to out_ under mu_ and sets closed_ at end of stream,
 * notifying cv_ either way. WaitFor sleeps on cv_, while input goes straight from the calling
 * thread to the master. Wait reaps the child and caches status_, and the destructor kills and
 * reaps only when that has not happened yet.
 */
#include "support/pty_process.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "support/text_count.hpp"
#include "support/wait_until.hpp"

extern char** environ;

namespace vantro::testing {

PtyProcess::PtyProcess(const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& unset_env) {
  // Everything the child needs is built before the fork: a multithreaded parent may not
  // allocate in the child.
  std::vector<std::string> env_text;
  const std::set<std::string> removed(unset_env.begin(), unset_env.end());
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Names given in `env` are skipped here and appended below, so each name appears once.
    if (removed.contains(name) || env.contains(name)) continue;
    env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_text(argv);
  std::vector<char*> args;
  for (auto& a : args_text) args.push_back(a.data());
  args.push_back(nullptr);

  termios mode{};
  cfmakeraw(&mode);
  // A console's usual line discipline, except that output stays byte for byte.
  mode.c_iflag = ICRNL | IXON | IUTF8;
  mode.c_oflag = 0;
  mode.c_cflag = CS8 | CREAD;
  mode.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
  mode.c_cc[VINTR] = 0x03;
  mode.c_cc[VEOF] = 0x04;
  mode.c_cc[VERASE] = 0x7f;
  mode.c_cc[VMIN] = 1;
  winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};

  // In the child, the slave becomes the controlling terminal and standard input, output and error.
  // On failure pid_ is -1, Started is false and no reader is started.
  pid_ = ::forkpty(&master_, nullptr, &mode, &size);
  if (pid_ == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // The test's own sockets (an edge's listener among them) must not outlive it in the child.
    ::close_range(3, ~0U, 0);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ > 0) reader_ = std::thread([this] { readerLoop(); });
}

PtyProcess::~PtyProcess() {
  // Only the child is killed, not its process group.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
}

void PtyProcess::readerLoop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_ || closed_) return;
    }
    pollfd fd{master_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for the reader to notice stop_; there
    // is no wake pipe here.
    if (::poll(&fd, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    std::lock_guard lock(mu_);
    if (n > 0) {
      out_.append(buf, static_cast<std::size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      closed_ = true;  // EIO once the last holder of the terminal is gone
    }
    cv_.notify_all();
  }
}

std::string PtyProcess::Output() const {
  std::lock_guard lock(mu_);
  return out_;
}

bool PtyProcess::WaitFor(const std::function<bool(std::string_view)>& pred,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return pred(out_) || closed_; });
  return pred(out_);
}

bool PtyProcess::WaitFor(std::string_view text, std::chrono::milliseconds timeout,
                         std::size_t times) {
  // For example, WaitFor("> ", timeout, 2) waits for the second prompt. Occurrences counts over
  // everything shown so far.
  return WaitFor([&](std::string_view out) { return Occurrences(out, text) >= times; }, timeout);
}

// Runs on the caller's thread against the blocking master, and gives up silently on a zero write
// or an error.
void PtyProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PtyProcess::TypeLine(std::string_view text) {
  write(std::string(text) + "\r");
}

void PtyProcess::PressCtrlC() {
  // With ISIG set, the line discipline turns this byte into SIGINT for the terminal's foreground
  // process group rather than passing it to the program.
  write("\x03");
}

void PtyProcess::PressCtrlD() {
  write("\x04");
}

std::optional<ExitStatus> PtyProcess::Wait(std::chrono::milliseconds timeout) {
  // The cached status matters because a pid can be reaped only once; the destructor also skips
  // killing when it is set.
  if (status_) return status_;
  int raw = 0;
  const bool ended = WaitUntil([&] { return ::waitpid(pid_, &raw, WNOHANG) == pid_; }, timeout);
  if (!ended) return std::nullopt;
  ExitStatus status;
  // code stays -1 after a signal, and signal stays 0 after a normal exit.
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  status_ = status;
  return status_;
}

}  // namespace vantro::testing
