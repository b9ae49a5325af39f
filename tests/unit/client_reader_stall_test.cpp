// The budget that bounds how long a slot's reader is held up by receivers without room.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "client/reader_stall.hpp"

namespace vantro::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

struct Step {
  nanoseconds reading;  // time spent reading (not waiting) before the wait
  nanoseconds wanted;   // the receiver's own limit
  nanoseconds allowed;  // what the budget allows
  nanoseconds took;     // how long the wait then lasted (at most `allowed`)
};

// Each sequence starts from a fresh budget of 5 s.
TEST(ReaderStallTest, WaitsShareOneBudgetThatReadingPaysBack) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a fresh budget allows the receiver's whole wait", {{0s, 5s, 5s, 5s}}},
      {"a receiver's own limit below the budget wins", {{0s, 2s, 2s, 2s}, {0s, 2s, 2s, 0s}}},
      {"stalled receivers back to back share 5 s in all",
       {{0s, 5s, 5s, 2s}, {0s, 5s, 3s, 3s}, {0s, 5s, 0s, 0s}, {0s, 5s, 0s, 0s}}},
      {"reading pays the debt back at the rate it accrued",
       {{0s, 5s, 5s, 5s}, {2s, 5s, 2s, 2s}, {1s, 5s, 1s, 0s}}},
      {"a long read never builds up more than the budget", {{0s, 5s, 5s, 1s}, {100s, 9s, 5s, 5s}}},
      {"a wait that ended at once costs nothing", {{0s, 5s, 5s, 0s}, {0s, 5s, 5s, 0s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderStall stall(5s);
    auto now = ReaderStall::Clock::time_point{} + 1000s;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      now += s.reading;
      EXPECT_EQ(stall.allowance(s.wanted, now), s.allowed);
      now += s.took;
      stall.waited(now);
    }
  }
}

// Over a long stretch of stalls with reading in between, the reader waits at most half the time
// plus one budget.
TEST(ReaderStallTest, LongStretchesAreMostlyReading) {
  ReaderStall stall(5s);
  auto now = ReaderStall::Clock::time_point{} + 1000s;
  const auto start = now;
  nanoseconds waiting{0};
  for (int i = 0; i < 1000; ++i) {
    now += 100ms;  // a little reading between stalled receivers
    const auto allowed = stall.allowance(5s, now);
    now += allowed;
    waiting += allowed;
    stall.waited(now);
  }
  const auto stretch = now - start;
  EXPECT_LE(waiting, (stretch + 5s) / 2);
}

}  // namespace
}  // namespace vantro::client
