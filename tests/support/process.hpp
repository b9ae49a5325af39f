// Runs real processes for end-to-end tests: short runs with captured output (RunProcess) and
// long-running children that tests talk to and stop (ChildProcess). Both output streams are
// drained continuously, so a chatty child never blocks on a full pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantro::testing {

using namespace std::chrono_literals;

enum class Stream { Stdout, Stderr };

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to or replacing the inherited environment
  std::vector<std::string> unset_env;      // removed from the inherited environment
  // Written to the child's standard input, which is then closed. Without it (and without
  // keep_stdin_open) standard input is /dev/null.
  std::optional<std::string> stdin_text;
  bool keep_stdin_open = false;  // ChildProcess: stdin stays open for WriteStdin/CloseStdin
  bool stdout_terminal = false;  // stdout is a pseudo-terminal in raw mode instead of a pipe
  std::string working_dir;       // empty: the test's own
  std::chrono::milliseconds timeout = 30s;  // RunProcess: the child is killed after this
};

struct ExitStatus {
  int code = -1;   // exit code; -1 when a signal ended the process
  int signal = 0;  // the signal that ended it, 0 when it exited
};

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;   // killed after ProcessOptions::timeout
  std::string start_error;  // non-empty when the process could not be started

  // Everything above in a few lines, for assertion messages.
  std::string Describe() const;
};

// Runs argv[0] (searched in PATH when it has no slash) to completion and captures its output.
RunResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child process that runs alongside the test. The destructor kills it (its whole process group)
// if it is still running and reaps it.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  const std::string& StartError() const { return start_error_; }
  pid_t Pid() const { return pid_; }

  // Waits until pred holds for everything captured so far on the stream, the stream ends, or
  // the timeout passes. Returns whether pred held.
  bool WaitForOutput(Stream stream, const std::function<bool(std::string_view)>& pred,
                     std::chrono::milliseconds timeout);
  bool WaitForOutput(Stream stream, std::string_view substring, std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;

  // Only with keep_stdin_open. Writing never blocks the caller.
  void WriteStdin(std::string_view text);
  void CloseStdin();

  // Sends a signal to the process (not its group). False when it has already been reaped.
  bool Signal(int sig);

  // Waits for the process to end and its output to be drained. nullopt on timeout (the process
  // keeps running).
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

  // SIGKILL to the process group, then waits for it.
  ExitStatus Kill();

 private:
  void readerLoop();
  void wake();
  bool finishedLocked() const;

  pid_t pid_ = -1;
  std::string start_error_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  int pid_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::string pending_stdin_;
  bool close_stdin_ = false;
  std::optional<ExitStatus> status_;
  bool stop_ = false;
  std::thread reader_;
};

}  // namespace vantro::testing
