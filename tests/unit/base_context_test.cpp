/*
 * Tests for Context cancellation trees: a cancel flows from parents to children but never upward,
 * Background ignores Cancel, OnCancel callbacks run once and can be unsubscribed, WaitFor blocks
 * with a timeout, and AsyncWaitCancelled awaits cancellation inside an asio coroutine.
 * PendingCallbacks counts the registrations held on a context, and several tests check that it
 * returns to zero once children are cancelled, destroyed or their waits abandoned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/context.hpp"
#include "base/context_async.hpp"

namespace vantro::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesDownOnly) {
  auto root = Context::WithCancel(nullptr);
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(root);

  child->Cancel();
  EXPECT_TRUE(child->Cancelled());
  EXPECT_TRUE(grandchild->Cancelled());
  EXPECT_FALSE(root->Cancelled());
  EXPECT_FALSE(sibling->Cancelled());

  root->Cancel();
  root->Cancel();  // idempotent
  EXPECT_TRUE(sibling->Cancelled());
  EXPECT_TRUE(Context::WithCancel(root)->Cancelled());  // born cancelled
}

TEST(ContextTest, ChildrenDropTheirRegistration) {
  auto root = Context::WithCancel(Context::Background());
  {
    auto a = Context::WithCancel(root);
    auto b = Context::WithCancel(root);
    // Each child registers one callback on its parent. Cancelling a drops its registration, and
    // destroying b at the end of the scope drops the other.
    EXPECT_EQ(root->PendingCallbacks(), 2u);
    a->Cancel();
    EXPECT_EQ(root->PendingCallbacks(), 1u);
  }
  EXPECT_EQ(root->PendingCallbacks(), 0u);
}

TEST(ContextTest, BackgroundIsNeverCancelled) {
  auto bg = Context::Background();
  bg->Cancel();
  EXPECT_FALSE(bg->Cancelled());
  EXPECT_FALSE(bg->WaitFor(1ms));
  EXPECT_EQ(bg, Context::Background());
}

TEST(ContextTest, OnCancelRunsOnceAndCanBeRemoved) {
  auto ctx = Context::WithCancel(nullptr);
  int runs = 0;
  int removed_runs = 0;
  auto sub = ctx->OnCancel([&] { ++runs; });
  auto removed = ctx->OnCancel([&] { ++removed_runs; });
  EXPECT_TRUE(removed.Unsubscribe());
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  EXPECT_FALSE(sub.Unsubscribe());  // already ran

  bool late = false;
  auto late_sub = ctx->OnCancel([&] { late = true; });
  EXPECT_TRUE(late);  // ran at once
}

TEST(ContextTest, WaitForTimesOutThenSeesCancel) {
  auto ctx = Context::WithCancel(nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx->WaitFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  std::thread canceller([ctx] { ctx->Cancel(); });
  EXPECT_TRUE(ctx->WaitFor(10s));
  canceller.join();
  // Once the context is cancelled, even a zero timeout reports true.
  EXPECT_TRUE(ctx->WaitFor(0ns));
}

TEST(ContextTest, ConcurrentChildrenAndCancel) {
  auto root = Context::WithCancel(nullptr);
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto child = Context::WithCancel(root);
        auto sub = child->OnCancel([&] { fired.fetch_add(1); });
        if (i % 2 == 0) child->Cancel();
      }
    });
  }
  root->Cancel();
  for (auto& t : threads) t.join();
  // Every child, whether cancelled or only destroyed, has removed its registration from the root.
  EXPECT_EQ(root->PendingCallbacks(), 0u);
  // Only even iterations cancel by hand, giving 4 threads × 100 = 400 guaranteed callbacks. Odd
  // children fire only if the root cancel lands while they still exist, hence the lower bound.
  EXPECT_GE(fired.load(), 400);
}

TEST(ContextTest, AsyncWaitCompletesOnCancelFromAnotherThread) {
  asio::io_context io;
  // The work guard keeps run() from returning while no coroutine is pending.
  auto work = asio::make_work_guard(io);
  // Two threads run the io_context while Cancel is called from the main thread.
  std::thread runner1([&] { io.run(); });
  std::thread runner2([&] { io.run(); });

  auto ctx = Context::WithCancel(nullptr);
  auto done = asio::co_spawn(io, AsyncWaitCancelled(ctx), asio::use_future);
  // Still not ready after 20ms shows that the wait really suspends until a cancel.
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  ctx->Cancel();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();

  // Already cancelled: completes at once.
  asio::co_spawn(io, AsyncWaitCancelled(ctx), asio::use_future).get();

  work.reset();
  runner1.join();
  runner2.join();
}

TEST(ContextTest, AsyncWaitCanLoseARace) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto ctx = Context::WithCancel(nullptr);
  auto race = [ctx]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    auto result = co_await (AsyncWaitCancelled(ctx) || timer.async_wait(asio::use_awaitable));
    co_return result.index();
  };
  auto winner = asio::co_spawn(io, race(), asio::use_future);
  io.run();
  // Index 1 is the timer: nothing cancels ctx, so the timer wins and the || operator cancels the
  // losing AsyncWaitCancelled.
  EXPECT_EQ(winner.get(), 1u);
  EXPECT_EQ(ctx->PendingCallbacks(), 0u);  // the losing wait unregistered itself
}

}  // namespace
}  // namespace vantro::base
