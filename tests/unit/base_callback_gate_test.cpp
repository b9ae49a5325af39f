/*
 * Tests for CallbackGate: Run calls a callback only while the gate is open and returns whether it
 * ran, and Close shuts the gate. One test checks that Close blocks until a callback already
 * running on another thread finishes. The other checks that a callback may close its own gate and
 * that later Run calls are refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/callback_gate.hpp"
#include "support/wait_until.hpp"

namespace vantro::base {
namespace {

using namespace std::chrono_literals;

TEST(CallbackGateTest, CloseWaitsForACallbackUnderWayOnAnotherThread) {
  CallbackGate gate;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::promise<void> release;
  std::thread caller([&] {
    gate.Run([&] {
      started = true;
      release.get_future().wait();
      finished = true;
    });
  });
  ASSERT_TRUE(vantro::testing::WaitUntil([&] { return started.load(); }, 5000ms));

  std::atomic<bool> finished_when_closed{false};
  std::thread closer([&] {
    gate.Close();
    // This is read just after Close returns, so it is true only if Close waited for the callback
    // to set `finished`.
    finished_when_closed = finished.load();
  });
  // The callback is released only after Closed reports true, so Close is already under way while
  // the callback still runs.
  ASSERT_TRUE(vantro::testing::WaitUntil([&] { return gate.Closed(); }, 5000ms));
  release.set_value();
  closer.join();
  caller.join();

  EXPECT_TRUE(finished_when_closed) << "Close returned while a callback was still running";
  EXPECT_FALSE(gate.Run([] { ADD_FAILURE() << "a callback ran after Close"; }));
}

TEST(CallbackGateTest, ACallbackMayCloseItsOwnGate) {
  CallbackGate gate;
  int runs = 0;
  EXPECT_TRUE(gate.Run([&] {
    ++runs;
    gate.Close();  // must not wait for itself
  }));
  EXPECT_FALSE(gate.Run([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vantro::base
