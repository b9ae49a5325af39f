// Waiting on a condition with a deadline, the one way tests wait for something to happen.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vantro::testing {

// Polls `condition` every 2 ms; false when it still does not hold after `timeout`.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vantro::testing
