// The process runner that the end-to-end tests stand on.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace vantro::testing {
namespace {

// Wraps a script as a /bin/sh -c command, so the tests can use redirection, traps, background jobs
// and $$ in one string.
std::vector<std::string> sh(const std::string& script) {
  return {"/bin/sh", "-c", script};
}

TEST(RunProcess, SeparatesStreamsAndReportsExitCode) {
  // printf adds no newline, so out and err must be exactly "out" and "err"; a plain exit gives its
  // code with signal 0.
  auto r = RunProcess(sh("printf out; printf err >&2; exit 7"));
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, EnvironmentOverridesAndRemovals) {
  ::setenv("RUNNER_INHERITED", "kept", 1);
  ::setenv("RUNNER_REMOVED", "leaked", 1);
  ProcessOptions opts;
  // HOME is inherited and overridden here, RUNNER_REMOVED is inherited and removed;
  // ${RUNNER_REMOVED-unset} prints "unset" only when the variable is absent, not when it is empty.
  opts.env = {{"RUNNER_A", "set"}, {"HOME", "/elsewhere"}};
  opts.unset_env = {"RUNNER_REMOVED"};
  auto r =
      RunProcess(sh("echo \"$RUNNER_A|$HOME|${RUNNER_REMOVED-unset}|$RUNNER_INHERITED\""), opts);
  EXPECT_EQ(r.out, "set|/elsewhere|unset|kept\n") << r.Describe();
}

TEST(RunProcess, StdinTextThenEndOfFile) {
  ProcessOptions opts;
  opts.stdin_text = "line one\nline two\n";
  auto r = RunProcess({"cat"}, opts);
  EXPECT_EQ(r.out, "line one\nline two\n");
  EXPECT_EQ(r.exit_code, 0);

  // Without stdin text the child reads /dev/null rather than the test's own input.
  r = RunProcess({"cat"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 4 MiB to each stream, interleaved: far beyond any pipe buffer.
  auto r =
      RunProcess(sh("i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero; "
                    "head -c 65536 /dev/zero >&2; i=$((i+1)); done"));
  EXPECT_EQ(r.exit_code, 0) << r.Describe().substr(0, 200);
  EXPECT_EQ(r.out.size(), 64u * 65536u);
  EXPECT_EQ(r.err.size(), 64u * 65536u);
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  ProcessOptions opts;
  opts.timeout = 300ms;
  // The background sleep keeps the pipes open; killing the group closes them.
  auto r = RunProcess(sh("echo started; sleep 30 & sleep 30"), opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
}

TEST(RunProcess, ReportsSignalsAndStartFailures) {
  // The shell sends SIGTERM to itself, so there is no exit code: exit_code is -1 and signal holds
  // SIGTERM.
  auto r = RunProcess(sh("kill -TERM $$"));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, SIGTERM);

  r = RunProcess({"/nonexistent/program"});
  EXPECT_FALSE(r.start_error.empty());
}

TEST(RunProcess, StdoutCanBeATerminal) {
  ProcessOptions opts;
  opts.stdout_terminal = true;
  // Only stdout becomes a terminal; the [ -t 2 ] test shows stderr stays a pipe.
  auto r = RunProcess(sh("if [ -t 1 ]; then echo tty; else echo pipe; fi; [ -t 2 ] || echo "
                         "'stderr is a pipe' >&2"),
                      opts);
  EXPECT_EQ(r.out, "tty\n");  // raw mode: no "\r\n"
  EXPECT_EQ(r.err, "stderr is a pipe\n");

  r = RunProcess(sh("if [ -t 1 ]; then echo tty; else echo pipe; fi"));
  EXPECT_EQ(r.out, "pipe\n");
}

TEST(ChildProcess, WaitForOutputThenInterrupt) {
  ChildProcess child(
      sh("trap 'echo interrupted; exit 3' INT; echo ready >&2; "
         "while :; do sleep 0.05; done"));
  ASSERT_TRUE(child.Started()) << child.StartError();
  ASSERT_TRUE(child.WaitForOutput(Stream::Stderr, "ready", 10s));
  EXPECT_FALSE(child.Wait(50ms).has_value());  // still running
  ASSERT_TRUE(child.Signal(SIGINT));
  auto status = child.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(child.Stdout(), "interrupted\n");
  EXPECT_FALSE(child.Signal(SIGINT));  // already reaped
}

TEST(ChildProcess, InteractiveStdin) {
  ProcessOptions opts;
  opts.keep_stdin_open = true;
  ChildProcess child(sh("read a; echo \"got $a\"; read b; echo \"got $b\""), opts);
  ASSERT_TRUE(child.Started());
  // Each line is written only after the answer to the previous one, so the child reads them one at
  // a time; closing stdin afterwards lets it reach its end.
  child.WriteStdin("first\n");
  ASSERT_TRUE(child.WaitForOutput(Stream::Stdout, "got first\n", 10s));
  child.WriteStdin("second\n");
  child.CloseStdin();
  auto status = child.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(child.Stdout(), "got first\ngot second\n");
}

TEST(ChildProcess, WaitForOutputGivesUpWhenTheStreamEnds) {
  ChildProcess child(sh("echo bye"));
  ASSERT_TRUE(child.Started());
  const auto start = std::chrono::steady_clock::now();
  // The child prints and exits at once, so the wait must stop when stdout ends, well before its 30
  // s limit.
  EXPECT_FALSE(child.WaitForOutput(Stream::Stdout, "never", 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ChildProcess, DestructionKillsARunningChild) {
  pid_t pid;
  {
    ChildProcess child({"sleep", "30"});
    ASSERT_TRUE(child.Started());
    pid = child.Pid();
  }
  // Reaped: the pid no longer names our child.
  EXPECT_EQ(::kill(pid, 0), -1);
}

}  // namespace
}  // namespace vantro::testing
