// How long a slot's reader may still wait for a receiver (a local connection, a request body)
// that has no room. The waits of all receivers on the slot add up to a debt that time spent
// not waiting pays back, and a wait may only use what is left of the budget. However many
// stalled receivers share the slot, its reader is held no longer than the budget at a stretch,
// and no more than about half of any longer stretch: the edge's writes to the slot keep moving
// and its own write time-out never drops the slot, with every stream on it.
#pragma once

#include <algorithm>
#include <chrono>

namespace vantro::client {

class ReaderStall {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReaderStall(std::chrono::nanoseconds budget) : budget_(budget) {}

  // What a wait starting now may take, at most `wanted`; zero when the budget is spent.
  std::chrono::nanoseconds allowance(std::chrono::nanoseconds wanted,
                                     Clock::time_point now = Clock::now()) {
    settle(now);
    return std::clamp(budget_ - debt_, std::chrono::nanoseconds::zero(), wanted);
  }
  // The wait that allowance() preceded is over (whatever its outcome).
  void waited(Clock::time_point now = Clock::now()) {
    debt_ += std::max(std::chrono::nanoseconds::zero(),
                      std::chrono::duration_cast<std::chrono::nanoseconds>(now - since_));
    since_ = now;
  }

 private:
  // Time since the last event was spent without waiting: it pays the debt back.
  void settle(Clock::time_point now) {
    const auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since_);
    if (idle > idle.zero()) debt_ = std::max(std::chrono::nanoseconds::zero(), debt_ - idle);
    since_ = now;
  }

  const std::chrono::nanoseconds budget_;
  std::chrono::nanoseconds debt_{0};
  Clock::time_point since_{};
};

}  // namespace vantro::client
