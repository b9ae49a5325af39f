/*
 * Starts real loop groups and checks three things: next() rotates over the loops; current() names
 * the loop whose thread asks and is null on any other thread; DefaultLoopCount() reads
 * VANTRO_IO_LOOPS. The cases show it accepting 1, 3 and 8 from that variable and falling back for
 * 0, 9, "2x" and the empty string.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/loop_group.hpp"

namespace vantro::base {
namespace {

namespace asio = boost::asio;

// What `current()` answers on the thread that runs `loop`.
asio::io_context* CurrentOn(LoopGroup& group, asio::io_context& loop) {
  std::promise<asio::io_context*> seen;
  // The promise is filled on the loop's own thread, and get() blocks until then, so the loop must
  // already be running. The by-reference captures stay valid because this function does not return
  // before the handler has run.
  asio::post(loop, [&] { seen.set_value(group.current()); });
  return seen.get_future().get();
}

TEST(LoopGroupTest, EachLoopKnowsItselfAndOthersAreNone) {
  LoopGroup group(3, "TEST");
  group.Run();
  EXPECT_EQ(group.size(), 3u);
  std::set<asio::io_context*> taken;
  // Six calls over three loops give each loop twice under rotation, so the set ends with exactly
  // three addresses.
  for (int i = 0; i < 6; ++i) taken.insert(&group.next());
  EXPECT_EQ(taken.size(), 3u) << "next() visits every loop in turn";
  for (std::size_t i = 0; i < group.size(); ++i) {
    EXPECT_EQ(CurrentOn(group, group.at(i)), &group.at(i));
  }
  EXPECT_EQ(group.current(), nullptr) << "not on a loop here";

  // Another group's thread is not one of this group's loops.
  LoopGroup other(1, "OTHER");
  other.Run();
  EXPECT_EQ(CurrentOn(group, other.at(0)), nullptr);
  group.Stop();
  group.Stop();  // again: nothing happens
}

TEST(LoopGroupTest, LoopCountFromTheEnvironmentWithinBounds) {
  struct Case {
    const char* value;
    std::size_t want;  // 0: the default (cores, 1 to 8)
  };
  const Case cases[] = {{"3", 3}, {"1", 1}, {"8", 8}, {"0", 0}, {"9", 0}, {"2x", 0}, {"", 0}};
  ::unsetenv("VANTRO_IO_LOOPS");
  // Taken with the variable unset, so each case that must be refused is compared with the plain
  // default.
  const std::size_t fallback = DefaultLoopCount();
  EXPECT_GE(fallback, 1u);
  EXPECT_LE(fallback, 8u);
  for (const auto& c : cases) {
    ::setenv("VANTRO_IO_LOOPS", c.value, 1);
    EXPECT_EQ(DefaultLoopCount(), c.want ? c.want : fallback) << '"' << c.value << '"';
  }
  ::unsetenv("VANTRO_IO_LOOPS");
}

}  // namespace
}  // namespace vantro::base
