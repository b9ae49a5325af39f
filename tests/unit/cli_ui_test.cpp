/*
 * Checks the terminal-colour helpers. With colour on, they wrap text in an ANSI escape sequence
 * that ends in a reset. With colour off, they return the text unchanged, and clearScreen writes
 * nothing. decideColor is checked against four kinds of output: a pseudo-terminal, a pipe, a
 * regular file and a descriptor that is not open. It is also checked against environment lookups
 * built from a map. Colour is a process-wide setting, so the colour fixture saves it before each
 * test and restores it afterwards.
 */
#include "cli/ui.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include <gtest/gtest.h>

namespace vantro::cli {
namespace {

// Restores the process-wide colour setting after each test.
class ColorTest : public ::testing::Test {
 protected:
  // Saved before the test body changes it, so tests that run later see the setting this one found.
  void SetUp() override { saved_ = colorEnabled(); }
  void TearDown() override { setColorEnabled(saved_); }

 private:
  bool saved_ = false;
};

TEST_F(ColorTest, FunctionsWithColorOn) {
  setColorEnabled(true);
  // ansi puts the given SGR code between ESC[ and m, then adds ESC[0m to reset. The named helpers
  // pass fixed codes: 32 for green and 33 for yellow.
  EXPECT_EQ(ansi("35", "x"), "\x1b[35mx\x1b[0m");
  EXPECT_EQ(green("ok"), "\x1b[32mok\x1b[0m");
  EXPECT_EQ(yellow("warn"), "\x1b[33mwarn\x1b[0m");
  // The marks are the single letters v and !, coloured the same way as green and yellow text.
  EXPECT_EQ(okMark(), "\x1b[32mv\x1b[0m");
  EXPECT_EQ(warnMark(), "\x1b[33m!\x1b[0m");
}

TEST_F(ColorTest, FunctionsWithColorOffReturnTextUnchanged) {
  setColorEnabled(false);
  EXPECT_EQ(ansi("35", "x"), "x");
  EXPECT_EQ(green("ok"), "ok");
  EXPECT_EQ(yellow("warn"), "warn");
  EXPECT_EQ(okMark(), "v");
  EXPECT_EQ(warnMark(), "!");
}

// Captures what clearScreen writes by pointing it at an anonymous temporary file, then rewinding
// and reading every byte back. The file is removed when it is closed.
std::string clearScreenOutput() {
  std::FILE* f = std::tmpfile();
  clearScreen(f);
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(f);
  return out;
}

TEST_F(ColorTest, ClearScreenOnlyWithColor) {
  setColorEnabled(true);
  // ESC[2J clears the whole screen and ESC[H moves the cursor to the top-left corner.
  EXPECT_EQ(clearScreenOutput(), "\x1b[2J\x1b[H");
  setColorEnabled(false);
  EXPECT_EQ(clearScreenOutput(), "");
}

// Descriptors of each kind the program's standard output can be.
class ColorDecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // openpty returns a connected pair. The terminal end is a real terminal descriptor, which is
    // the one case decideColor must accept.
    ASSERT_EQ(::openpty(&master_, &terminal_, nullptr, nullptr, nullptr), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pipe_read_ = fds[0];
    pipe_ = fds[1];
    file_ = ::fileno(file_stream_ = std::tmpfile());
  }
  void TearDown() override {
    for (int fd : {master_, terminal_, pipe_read_, pipe_}) ::close(fd);
    std::fclose(file_stream_);
  }

  // Turns a map into an EnvLookup. A missing key gives nullopt, so a variable set to the empty
  // string stays distinct from an unset one. The map is captured by value, so the lookup outlives
  // the argument.
  static EnvLookup env(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  int master_ = -1, terminal_ = -1, pipe_read_ = -1, pipe_ = -1, file_ = -1;
  std::FILE* file_stream_ = nullptr;
};

TEST_F(ColorDecisionTest, OnlyATerminalGetsColour) {
  EXPECT_TRUE(decideColor(env({}), terminal_));
  EXPECT_FALSE(decideColor(env({}), pipe_));
  EXPECT_FALSE(decideColor(env({}), file_));
  EXPECT_FALSE(decideColor(env({}), 1000));  // not open: no console
}

TEST_F(ColorDecisionTest, EnvironmentSwitchesColourOffEvenOnATerminal) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool want;
  };
  // Rules the cases pin down: VANTRO_NO_COLOR turns colour off only when it is exactly "1".
  // NO_COLOR turns it off for any non-empty value. Either variable is enough on its own, so
  // NO_COLOR=x wins even when VANTRO_NO_COLOR=0.
  const std::vector<Case> cases = {
      {{{"VANTRO_NO_COLOR", "1"}}, false},
      {{{"VANTRO_NO_COLOR", "true"}}, true},  // only exactly "1" counts
      {{{"VANTRO_NO_COLOR", "0"}}, true},
      {{{"VANTRO_NO_COLOR", ""}}, true},
      {{{"NO_COLOR", "1"}}, false},
      {{{"NO_COLOR", "anything"}}, false},
      {{{"NO_COLOR", ""}}, true},  // set but empty does not count
      {{{"VANTRO_NO_COLOR", "0"}, {"NO_COLOR", "x"}}, false},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::string label;
    // The label lists the variables, so a failing case can be told apart from the others.
    for (const auto& [k, v] : c.vars) label += k + "=" + v + " ";
    EXPECT_EQ(decideColor(env(c.vars), terminal_), c.want) << label;
  }
}

}  // namespace
}  // namespace vantro::cli
