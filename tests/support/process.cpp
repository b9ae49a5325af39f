/*
 * Spawns test children with posix_spawnp. Their stdout and stderr reach this process through
 * non-blocking pipes or a pty master, and stdin can optionally be piped too. Each ChildProcess
 * runs one reader thread that polls those descriptors, a self-pipe used for wake-ups, and a pidfd
 * (or a 10 ms timeout without one). It appends output, feeds pending stdin and reaps the child,
 * all under mu_, then notifies cv_ so that Wait and WaitForOutput can recheck their conditions.
 * The constructor finishes every field before it starts the reader. The destructor kills the child
 * if it still runs, sets stop_, wakes and joins the reader, and only then closes the descriptors.
 * RunProcess is one ChildProcess run to completion.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

extern char** environ;

namespace vantro::testing {
namespace {

// Resetting to -1 makes repeated calls harmless, so cleanup paths can close every end whether or
// not it was opened.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setFlags(int fd, bool nonblocking) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Each name in options.env is dropped from the inherited list and then appended, so an override
// never leaves two entries. For example, inherited PATH=/bin with env {PATH: /x} yields only
// PATH=/x, at the end. An entry without '=' counts as a name in full.
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  std::set<std::string> removed(options.unset_env.begin(), options.unset_env.end());
  for (const auto& [name, value] : options.env) removed.insert(name);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (removed.contains(std::string(entry.substr(0, entry.find('='))))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

// The pointers point into the strings' own buffers, so they stay valid only while `strings` lives
// unchanged. The trailing null ends the argv/envp array.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Any status other than a normal exit or a fatal signal yields the default {-1, 0}.
ExitStatus decodeWaitStatus(int status) {
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
  return {};
}

// The pipe, or the pty master, that the reader reads; the other end goes to the child.
struct Channel {
  int parent = -1;
  int child = -1;
};

// Both ends are close-on-exec. The child still gets its end, because dup2 onto 0, 1 or 2 creates a
// descriptor without that flag. Only the parent's end is non-blocking; the child sees an ordinary
// blocking descriptor.
bool makePipe(Channel& c, bool child_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  c.parent = child_reads ? fds[1] : fds[0];
  c.child = child_reads ? fds[0] : fds[1];
  ::fcntl(c.parent, F_SETFL, ::fcntl(c.parent, F_GETFL) | O_NONBLOCK);
  return true;
}

// The slave stays blocking for the child, and the master is made non-blocking so the reader's
// drain can stop at EAGAIN.
bool makeTerminal(Channel& c) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  // Raw mode: bytes arrive exactly as written (no "\n" to "\r\n").
  termios tio{};
  if (::tcgetattr(slave, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
  }
  setFlags(master, true);
  setFlags(slave, false);
  c.parent = master;
  c.child = slave;
  return true;
}

}  // namespace

std::string RunResult::Describe() const {
  std::string state = start_error.empty() ? fmt::format("exit code {}, signal {}{}", exit_code,
                                                        signal, timed_out ? ", timed out" : "")
                                          : "not started: " + start_error;
  return fmt::format("{}\n--- stdout ---\n{}\n--- stderr ---\n{}", state, out, err);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) {
    start_error_ = "empty argv";
    return;
  }
  Channel out, err, in, wakeup;
  // A pipe is needed for stdin both when there is text to send and when the test writes later.
  // Otherwise the child reads /dev/null.
  const bool stdin_pipe = options.stdin_text.has_value() || options.keep_stdin_open;
  // The && chain stops at the first channel that fails. The cleanup below closes all four, since
  // channels that were never made still hold -1.
  bool ok = (options.stdout_terminal ? makeTerminal(out) : makePipe(out, false)) &&
            makePipe(err, false) && (!stdin_pipe || makePipe(in, true)) && makePipe(wakeup, false);
  if (!ok) {
    start_error_ = fmt::format("creating pipes: {}", std::strerror(errno));
    for (Channel* c : {&out, &err, &in, &wakeup}) {
      closeFd(c->parent);
      closeFd(c->child);
    }
    return;
  }
  // Both wake-up ends stay with us; the "child" end is just the write side.
  wake_read_ = wakeup.parent;
  wake_write_ = wakeup.child;
  ::fcntl(wake_write_, F_SETFL, ::fcntl(wake_write_, F_GETFL) | O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in.child, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.child, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.child, STDERR_FILENO);
  // Nothing else of the test crosses over: a listening socket inherited by the child would
  // keep accepting after the test closed it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }

  // Own process group, so that Kill reaches helpers the child starts; default signal handling
  // and an empty mask whatever the test process has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  // Group 0 makes the child leader of a new group whose id is its pid, which is what kill(-pid_)
  // in Kill relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // cStrings needs mutable buffers, hence the copies of the caller's const vectors.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = buildEnvironment(options);
  std::vector<char*> c_args = cStrings(args);
  std::vector<char*> c_env = cStrings(env);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, so rc goes to strerror below.
  int rc = ::posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child ends. An open write end held here would keep the
  // pipe alive, and the reader would never see end of stream.
  for (Channel* c : {&out, &err, &in}) closeFd(c->child);
  if (rc != 0) {
    start_error_ = fmt::format("starting {}: {}", argv[0], std::strerror(rc));
    for (Channel* c : {&out, &err, &in}) closeFd(c->parent);
    closeFd(wake_read_);
    closeFd(wake_write_);
    return;
  }

  pid_ = pid;
  out_fd_ = out.parent;
  err_fd_ = err.parent;
  in_fd_ = in.parent;
  // A pidfd becomes readable when the process exits, letting poll block indefinitely. Without one,
  // the reader falls back to 10 ms rounds of waitpid.
  pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));  // -1: fall back to polling
  if (pid_fd_ >= 0) setFlags(pid_fd_, false);
  if (options.stdin_text) pending_stdin_ = *options.stdin_text;
  close_stdin_ = !options.keep_stdin_open;
  // Started last, because the reader reads every field set above without waiting for the
  // constructor.
  reader_ = std::thread([this] { readerLoop(); });
}

ChildProcess::~ChildProcess() {
  // An unstarted object has no reader thread, and every descriptor was already closed in the
  // constructor.
  if (pid_ <= 0) return;
  bool running;
  {
    std::lock_guard lock(mu_);
    running = !status_.has_value();
  }
  // Kill returns only after the reader has reaped the child.
  if (running) Kill();
  {
    std::lock_guard lock(mu_);
    // stop_ ends the reader even while a process outside the group still holds an output pipe
    // open.
    stop_ = true;
  }
  wake();
  // Joined before the descriptors close, so the reader never polls a closed or reused number.
  reader_.join();
  for (int* fd : {&out_fd_, &err_fd_, &in_fd_, &pid_fd_, &wake_read_, &wake_write_}) closeFd(*fd);
}

// One byte on the self-pipe makes the reader's poll return, so it rechecks pending_stdin_,
// close_stdin_ and stop_. A failed write is ignored, because it means bytes are already waiting.
void ChildProcess::wake() {
  if (wake_write_ < 0) return;
  char b = 1;
  [[maybe_unused]] auto n = ::write(wake_write_, &b, 1);
}

// The caller must hold mu_. True once the child is reaped and both streams have ended.
bool ChildProcess::finishedLocked() const {
  return status_ && out_closed_ && err_closed_;
}

void ChildProcess::readerLoop() {
  char buf[65536];
  // Reads what is there; false once the stream has ended.
  // A pty master reports the last slave's close as EIO, which ends it like EOF does.
  auto drain = [&](int fd, std::string& into) {
    // Returns true at EAGAIN (nothing more for now) and false at end of stream or any other error.
    // The lock is held only per chunk, so waiters may see output part by part.
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  };

  for (;;) {
    std::vector<pollfd> fds;
    bool want_in = false;
    {
      std::lock_guard lock(mu_);
      if (stop_ || finishedLocked()) break;
      // stdin is polled for writability only when there is something to write or it is due to be
      // closed; otherwise POLLOUT would return at once on every round.
      want_in = in_fd_ >= 0 && (!pending_stdin_.empty() || close_stdin_);
    }
    // The wake pipe is always index 0. The index walk below must follow this same push order.
    fds.push_back({wake_read_, POLLIN, 0});
    // out_closed_, err_closed_ and status_ are read here without the lock, because only this
    // thread writes them.
    const bool poll_out = !out_closed_;
    const bool poll_err = !err_closed_;
    if (poll_out) fds.push_back({out_fd_, POLLIN, 0});
    if (poll_err) fds.push_back({err_fd_, POLLIN, 0});
    if (want_in) fds.push_back({in_fd_, POLLOUT, 0});
    const bool poll_pid = pid_fd_ >= 0 && !status_;
    if (poll_pid) fds.push_back({pid_fd_, POLLIN, 0});
    // With no pidfd and the child not yet reaped, each round ends after 10 ms so waitpid runs
    // again.
    const int timeout_ms = (!status_ && pid_fd_ < 0) ? 10 : -1;
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) continue;  // EINTR

    size_t i = 0;
    // The wake pipe is emptied so that the next poll does not return at once. The bytes themselves
    // carry no meaning.
    if (fds[i++].revents != 0) {
      char sink[64];
      while (::read(wake_read_, sink, sizeof sink) > 0) {
      }
    }
    // i advances only for descriptors that were pushed. Any revents, including POLLHUP alone,
    // leads to a drain, which then reports the end.
    if (poll_out && fds[i++].revents != 0 && !drain(out_fd_, out_)) {
      std::lock_guard lock(mu_);
      out_closed_ = true;
    }
    if (poll_err && fds[i++].revents != 0 && !drain(err_fd_, err_)) {
      std::lock_guard lock(mu_);
      err_closed_ = true;
    }
    if (want_in) {
      const short revents = fds[i++].revents;
      std::lock_guard lock(mu_);
      if (revents & (POLLERR | POLLHUP)) {
        pending_stdin_.clear();  // the child closed its end
        closeFd(in_fd_);
      } else if (revents & POLLOUT) {
        // Writes as much as the pipe takes, trimming partial writes from the front. For example,
        // 100 pending bytes with 60 accepted leave 40 for a later round.
        while (!pending_stdin_.empty()) {
          ssize_t w = ::write(in_fd_, pending_stdin_.data(), pending_stdin_.size());
          if (w > 0) {
            pending_stdin_.erase(0, static_cast<size_t>(w));
            continue;
          }
          if (w < 0 && errno == EINTR) continue;
          if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          pending_stdin_.clear();  // EPIPE and friends: nobody reads any more
          closeFd(in_fd_);
          break;
        }
        // Closing once everything is written lets the child see end of input. This applies to
        // stdin_text runs and after CloseStdin.
        if (in_fd_ >= 0 && pending_stdin_.empty() && close_stdin_) closeFd(in_fd_);
      }
    }
    if (!status_) {
      // Reaped under the lock so that Signal never hits a recycled pid.
      std::lock_guard lock(mu_);
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) status_ = decodeWaitStatus(ws);
    }
    // Every round notifies, and each waiter rechecks its own predicate.
    cv_.notify_all();
  }
  // This also runs after stop_ or finish. It closes stdin and wakes waiters that would otherwise
  // sleep until their deadline.
  std::lock_guard lock(mu_);
  closeFd(in_fd_);
  cv_.notify_all();
}

bool ChildProcess::WaitForOutput(Stream stream, const std::function<bool(std::string_view)>& pred,
                                 std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  const std::string& text = stream == Stream::Stdout ? out_ : err_;
  const bool& closed = stream == Stream::Stdout ? out_closed_ : err_closed_;
  // pred runs under mu_, so it must not call Stdout or Stderr. The wait also stops when the stream
  // ends, and then the result is whatever pred says about the final text.
  cv_.wait_until(lock, deadline, [&] { return pred(text) || closed || stop_; });
  return pred(text);
}

bool ChildProcess::WaitForOutput(Stream stream, std::string_view substring,
                                 std::chrono::milliseconds timeout) {
  return WaitForOutput(
      stream, [substring](std::string_view text) { return text.find(substring) != text.npos; },
      timeout);
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

// Text is dropped once stdin is closed or when it was never piped.
void ChildProcess::WriteStdin(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (in_fd_ < 0) return;
    pending_stdin_.append(text);
  }
  wake();
}

void ChildProcess::CloseStdin() {
  {
    std::lock_guard lock(mu_);
    close_stdin_ = true;
  }
  wake();
}

bool ChildProcess::Signal(int sig) {
  std::lock_guard lock(mu_);
  // Reaping happens under this same lock, so a pid checked here cannot have been reaped and
  // reused.
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  // status_ is returned whenever the child has been reaped, even if the deadline passed with
  // output still open. nullopt means only that the child has not been reaped.
  cv_.wait_until(lock, deadline, [&] { return finishedLocked() || (status_ && stop_); });
  // Output held open by a leftover grandchild does not hide the exit status.
  return status_;
}

ExitStatus ChildProcess::Kill() {
  {
    std::lock_guard lock(mu_);
    if (pid_ <= 0) return {};
    // The group signal reaches helpers in the group. The direct kill still reaches the child if it
    // moved to another group.
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
  }
  wake();
  std::unique_lock lock(mu_);
  // There is no timeout here: this relies on the reader reaping the child after SIGKILL.
  cv_.wait(lock, [&] { return status_.has_value(); });
  return *status_;
}

RunResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessOptions opts = options;
  // Forced off, so stdin closes after stdin_text (or is /dev/null) and the child is never left
  // waiting for input.
  opts.keep_stdin_open = false;
  ChildProcess child(argv, opts);
  RunResult result;
  if (!child.Started()) {
    result.start_error = child.StartError();
    return result;
  }
  auto status = child.Wait(options.timeout);
  if (!status) {
    result.timed_out = true;
    status = child.Kill();
    // The group is gone; what it wrote is still in the pipes.
    child.Wait(5s);
  }
  result.out = child.Stdout();
  result.err = child.Stderr();
  // status is set at this point, either from Wait or from Kill.
  result.exit_code = status->code;
  result.signal = status->signal;
  return result;
}

}  // namespace vantro::testing
