// A bounded queue between coroutines (and threads): offer without waiting, offer with a deadline,
// receive, close. Built on Asio's concurrent_channel, so every operation may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantro::base {

// T must be default-constructible and movable (the channel hands out a default T on close).
template <typename T>
class BoundedChannel {
 public:
  BoundedChannel(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : channel_(executor, capacity) {}

  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Queues the value if there is room (or a receiver waiting) right now; false when full or
  // closed, and the value is dropped.
  bool TryOffer(T value) {
    return channel_.try_send(boost::system::error_code{}, std::move(value));
  }

  // TryOffer that leaves `value` untouched when it is refused, so the caller can still wait
  // for room with it (Asio's try_send only moves from its argument on success).
  bool TryOfferKeep(T& value) {
    return channel_.try_send(boost::system::error_code{}, std::move(value));
  }

  // Waits at most `timeout` for room. True when the value was handed over; false on time-out or
  // when the channel is closed. Raced through a parallel group rather than `a || b` so that a
  // send that completed in the same instant as the timer still counts as delivered.
  boost::asio::awaitable<bool> OfferFor(T value, std::chrono::steady_clock::duration timeout) {
    namespace asio = boost::asio;
    // Fast path without a timer. Asio's try_send leaves its arguments untouched when it fails,
    // so the value is still ours for the waiting send below.
    if (channel_.try_send(boost::system::error_code{}, std::move(value))) co_return true;
    if (!channel_.is_open()) co_return false;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto [order, send_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            channel_.async_send(boost::system::error_code{}, std::move(value), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_ec;
    co_return !send_ec;
  }

  // Waits for room as long as it takes; false when the channel is (or gets) closed.
  boost::asio::awaitable<bool> Send(T value) {
    namespace asio = boost::asio;
    auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(value),
                                             asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Waits for the next value; nullopt once the channel is closed (or this wait is cancelled).
  boost::asio::awaitable<std::optional<T>> Receive() {
    namespace asio = boost::asio;
    auto [ec, value] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(value));
  }

  // Waits at most `timeout` for the next value. nullopt when the wait ran out (`timed_out` is
  // then set) or the channel is closed. One timer that cancels the receive, not a race of two
  // coroutines: this runs once per response part. After a time-out the channel is done with:
  // Asio 1.81 leaves a buffered channel whose waiting receiver was cancelled refusing TryOffer
  // (its send state stays "block"), so a caller gives up on it, as one whose answer timed out
  // does anyway.
  boost::asio::awaitable<std::optional<T>> ReceiveFor(std::chrono::steady_clock::duration timeout,
                                                      bool& timed_out) {
    namespace asio = boost::asio;
    timed_out = false;
    if (auto ready = TryReceive()) co_return ready;
    if (!channel_.is_open()) co_return std::nullopt;
    // Shared with the timer's handler, which may run after this frame is gone.
    struct Expiry {
      asio::cancellation_signal signal;
      bool fired = false;
    };
    auto expiry = std::make_shared<Expiry>();
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    timer.async_wait([expiry](boost::system::error_code ec) {
      if (ec) return;
      expiry->fired = true;
      expiry->signal.emit(asio::cancellation_type::terminal);
    });
    auto [ec, value] = co_await channel_.async_receive(
        asio::bind_cancellation_slot(expiry->signal.slot(), asio::as_tuple(asio::use_awaitable)));
    timer.cancel();
    if (!ec) co_return std::optional<T>(std::move(value));
    timed_out = expiry->fired && channel_.is_open();
    co_return std::nullopt;
  }

  // Takes a value if one is ready, without waiting.
  std::optional<T> TryReceive() {
    std::optional<T> out;
    channel_.try_receive([&out](boost::system::error_code ec, T value) {
      if (!ec) out.emplace(std::move(value));
    });
    return out;
  }

  // Once closed, offers fail and receivers get nullopt. Asio's channel drops values still
  // buffered at that moment: they are never received, only destroyed with the channel. Senders
  // waiting for room are woken (their offer fails). Safe to call more than once.
  void Close() {
    // cancel() must come first: after close() Asio can no longer tell waiting senders from
    // waiting receivers.
    channel_.cancel();
    channel_.close();
  }

  bool IsOpen() const { return channel_.is_open(); }
  // A value can be taken without waiting.
  bool Ready() const { return channel_.ready(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
};

}  // namespace vantro::base
