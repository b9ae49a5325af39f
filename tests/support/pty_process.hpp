// A program run on a pseudo-terminal, as a user at a console meets it: it sees a terminal on
// standard input and output, typed lines are echoed, Ctrl+C reaches it as SIGINT through the
// terminal and Ctrl+D at the start of a line as the end of input. Line feeds are not turned into
// CR LF, so output reads as the program wrote it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace vantro::testing {

class PtyProcess {
 public:
  // argv[0] must be a path. The environment is the test's, with `env` added or replaced and
  // `unset_env` removed.
  PtyProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::vector<std::string>& unset_env = {});
  // Kills the process if it still runs, and reaps it.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Everything shown on the terminal so far.
  std::string Output() const;
  // Waits until `pred` holds for the output, the terminal closes, or `timeout` passes.
  bool WaitFor(const std::function<bool(std::string_view)>& pred,
               std::chrono::milliseconds timeout);
  // Waits until `text` has been shown `times` times in all.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout, std::size_t times = 1);

  // Types `text` followed by Enter.
  void TypeLine(std::string_view text);
  // Ctrl+C and Ctrl+D as typed on the keyboard.
  void PressCtrlC();
  void PressCtrlD();

  // Waits for the process to end; nullopt on timeout.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

 private:
  void write(std::string_view bytes);
  void readerLoop();

  pid_t pid_ = -1;
  int master_ = -1;
  std::optional<ExitStatus> status_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool closed_ = false;
  bool stop_ = false;
  std::thread reader_;
};

}  // namespace vantro::testing
