/*
 * Tests for BoundedChannel on a single-threaded io_context: TryOffer and TryReceive against the
 * capacity, OfferFor and ReceiveFor timing out or succeeding, and Close waking blocked senders and
 * receivers. RunToEnd drives one coroutine to completion and then restarts the context, so several
 * steps can share one io_context. Timing checks bound waits from below, to show a time-out really
 * waited, or from above, to show a wake-up did not sit out its full timeout.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "base/channel.hpp"

namespace vantro::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one coroutine on a fresh io_context until it finishes and returns its result.
template <typename T>
T RunToEnd(asio::io_context& io, asio::awaitable<T> coro) {
  auto result = asio::co_spawn(io, std::move(coro), asio::use_future);
  io.run();
  // run() leaves the context stopped once it has no work, so without restart a later RunToEnd
  // would return at once and result.get() would block forever.
  io.restart();
  return result.get();
}

TEST(BoundedChannelTest, TryOfferFailsWhenFull) {
  asio::io_context io;
  BoundedChannel<int> ch(io.get_executor(), 2);
  EXPECT_TRUE(ch.TryOffer(1));
  EXPECT_TRUE(ch.TryOffer(2));
  // With capacity 2, values 1 and 2 fill the channel and 3 is refused; after one TryReceive there
  // is room for 4, which comes out after 2 in FIFO order.
  EXPECT_FALSE(ch.TryOffer(3));
  EXPECT_EQ(ch.TryReceive(), std::optional<int>(1));
  EXPECT_TRUE(ch.TryOffer(4));
  EXPECT_EQ(ch.TryReceive(), std::optional<int>(2));
  EXPECT_EQ(ch.TryReceive(), std::optional<int>(4));
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(BoundedChannelTest, OfferForTimesOutWhenFull) {
  asio::io_context io;
  BoundedChannel<int> ch(io.get_executor(), 1);
  ASSERT_TRUE(ch.TryOffer(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunToEnd(io, ch.OfferFor(2, 20ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(ch.TryReceive(), std::optional<int>(1));
  EXPECT_EQ(ch.TryReceive(), std::nullopt);  // the timed-out value was not queued
}

TEST(BoundedChannelTest, OfferForSucceedsOnceAReceiverTakesOne) {
  asio::io_context io;
  BoundedChannel<std::string> ch(io.get_executor(), 1);
  ASSERT_TRUE(ch.TryOffer("first"));
  auto test = [&]() -> asio::awaitable<std::vector<std::string>> {
    // The offer is spawned on its own so it waits on the full channel while this coroutine
    // receives "first"; that receive frees the slot and lets OfferFor finish with true long before
    // its 10s.
    auto offer = asio::co_spawn(co_await asio::this_coro::executor, ch.OfferFor("second", 10s),
                                asio::use_awaitable);
    std::vector<std::string> got;
    got.push_back(*co_await ch.Receive());
    EXPECT_TRUE(co_await std::move(offer));
    got.push_back(*co_await ch.Receive());
    co_return got;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunToEnd(io, test()), (std::vector<std::string>{"first", "second"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A value that arrives in time is received, a wait that runs out says so, and a closed channel
// is not a time-out.
TEST(BoundedChannelTest, ReceiveForTellsValueTimeOutAndClose) {
  asio::io_context io;
  BoundedChannel<int> ch(io.get_executor(), 4);
  struct Got {
    std::optional<int> value;
    bool timed_out = false;
  };
  const auto receive = [&](std::chrono::milliseconds timeout) -> asio::awaitable<Got> {
    Got got;
    got.value = co_await ch.ReceiveFor(timeout, got.timed_out);
    co_return got;
  };

  auto late = [&]() -> asio::awaitable<Got> {
    asio::steady_timer soon(co_await asio::this_coro::executor, 20ms);
    // The timer fires 20ms in, while ReceiveFor is already suspended, so the value arrives during
    // the wait rather than being buffered beforehand.
    soon.async_wait([&](boost::system::error_code) { ch.TryOffer(7); });
    co_return co_await receive(10s);
  };
  const auto start = std::chrono::steady_clock::now();
  const Got arrived = RunToEnd(io, late());
  EXPECT_EQ(arrived.value, std::optional<int>(7));
  EXPECT_FALSE(arrived.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  ASSERT_TRUE(ch.TryOffer(8));
  EXPECT_EQ(RunToEnd(io, receive(10s)).value, std::optional<int>(8));

  // Last: after a time-out the channel is not for further use (see ReceiveFor).
  const Got nothing = RunToEnd(io, receive(20ms));
  EXPECT_EQ(nothing.value, std::nullopt);
  EXPECT_TRUE(nothing.timed_out);

  BoundedChannel<int> closing(io.get_executor(), 4);
  closing.Close();
  // This starts true, so the check below shows that ReceiveFor cleared it for a closed channel.
  bool timed_out = true;
  EXPECT_EQ(RunToEnd(io, closing.ReceiveFor(10s, timed_out)), std::nullopt);
  EXPECT_FALSE(timed_out);
}

TEST(BoundedChannelTest, CloseWakesEveryone) {
  asio::io_context io;
  BoundedChannel<int> ch(io.get_executor(), 1);
  ASSERT_TRUE(ch.TryOffer(1));
  auto test = [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto offer = asio::co_spawn(ex, ch.OfferFor(2, 10s), asio::use_awaitable);
    asio::steady_timer pause(ex, 5ms);
    co_await pause.async_wait(asio::use_awaitable);
    ch.Close();
    // A second Close must do no harm.
    ch.Close();
    // The OfferFor that was blocked on the full channel finishes with false once the channel
    // closes, well before its 10s.
    const bool offered = co_await std::move(offer);
    EXPECT_FALSE(co_await ch.Receive());  // buffered values are dropped on close
    EXPECT_FALSE(ch.TryOffer(3));
    co_return offered;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunToEnd(io, test()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(ch.IsOpen());
}

TEST(BoundedChannelTest, ReceiverWakesOnClose) {
  asio::io_context io;
  BoundedChannel<int> ch(io.get_executor(), 4);
  auto test = [&]() -> asio::awaitable<std::optional<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto recv = asio::co_spawn(ex, ch.Receive(), asio::use_awaitable);
    asio::steady_timer pause(ex, 5ms);
    co_await pause.async_wait(asio::use_awaitable);
    ch.Close();
    co_return co_await std::move(recv);
  };
  // Close makes the suspended Receive finish with nullopt instead of leaving it waiting.
  EXPECT_EQ(RunToEnd(io, test()), std::nullopt);
}

}  // namespace
}  // namespace vantro::base
