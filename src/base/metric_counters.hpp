// Counters for the data path that take no lock: every thread adds to a shard of its own, a cache
// line or more apart from the others, and a scrape sums the shards. A shard has one writer at a
// time, so an add is a plain load and store; relaxed atomics keep the scrape's reads defined.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantro::base {

// Shards that threads own one each; a thread beyond them adds to one more, shared shard.
inline constexpr std::size_t kMetricShards = 32;

namespace detail {
inline constexpr std::size_t kUnclaimedShard = ~std::size_t{0};
extern thread_local constinit std::size_t metric_shard;
std::size_t ClaimMetricShard();
}  // namespace detail

// The calling thread's shard: claimed on first use and handed back when the thread ends, so that
// short-lived threads do not use the shards up. kMetricShards is the shared one.
inline std::size_t MetricShard() {
  const std::size_t shard = detail::metric_shard;
  return shard != detail::kUnclaimedShard ? shard : detail::ClaimMetricShard();
}

// A fixed number of 64-bit counters. Subtracting is adding the two's complement, so a gauge
// kept as ups and downs sums right as long as both sides are counted.
class CounterBlock {
 public:
  explicit CounterBlock(std::size_t counters);
  CounterBlock(const CounterBlock&) = delete;
  CounterBlock& operator=(const CounterBlock&) = delete;

  std::size_t size() const { return counters_; }

  void Add(std::size_t index, std::uint64_t n = 1) {
    const std::size_t shard = MetricShard();
    std::atomic<std::uint64_t>& cell = cellAt(shard, index);
    if (shard < kMetricShards) {
      cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    } else {
      cell.fetch_add(n, std::memory_order_relaxed);
    }
  }
  void Sub(std::size_t index, std::uint64_t n = 1) { Add(index, ~n + 1); }

  // The sum over every shard; a scrape may miss adds still under way, never tear one.
  std::uint64_t Sum(std::size_t index) const;

 private:
  struct alignas(64) Line {
    std::atomic<std::uint64_t> cells[8]{};
  };
  std::atomic<std::uint64_t>& cellAt(std::size_t shard, std::size_t index) const {
    return lines_[shard * lines_per_shard_ + index / 8].cells[index % 8];
  }

  const std::size_t counters_;
  const std::size_t lines_per_shard_;
  std::unique_ptr<Line[]> lines_;  // kMetricShards + 1 shards
};

}  // namespace vantro::base
