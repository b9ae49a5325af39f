/*
 * Checks that Spawn runs coroutines on an io_context. An escaping std::exception or any other
 * thrown value is logged with the task's name and does not stop the loop, while a task that
 * finishes normally logs nothing.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/logger.hpp"
#include "base/spawn.hpp"

namespace vantro::base {
namespace {

namespace asio = boost::asio;

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Resetting the sink keeps later tests from writing into this fixture's destroyed vector.
  void TearDown() override { SetLogSinkForTest({}); }

  bool Logged(const std::string& text) const {
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::vector<std::string> lines_;
};

TEST_F(SpawnTest, EscapedExceptionsAreLoggedWithTheTaskNameAndTheLoopGoesOn) {
  asio::io_context io;
  bool later_ran = false;
  Spawn(io, "failing task", []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // co_return makes this lambda a coroutine, so the throw above ends the coroutine with an
    // exception instead of leaving the call inside Spawn.
    co_return;
  });
  Spawn(io, "odd task", []() -> asio::awaitable<void> {
    throw 42;
    co_return;
  });
  Spawn(io, "quiet task", [&]() -> asio::awaitable<void> {
    later_ran = true;
    co_return;
  });
  io.run();  // would end the process if an exception left the loop

  EXPECT_TRUE(later_ran);
  EXPECT_TRUE(Logged("internal error in failing task: boom")) << ::testing::PrintToString(lines_);
  EXPECT_TRUE(Logged("internal error in odd task: unknown exception"));
  EXPECT_FALSE(Logged("quiet task"));
}

}  // namespace
}  // namespace vantro::base
