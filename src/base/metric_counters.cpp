#include "base/metric_counters.hpp"

#include <bit>

namespace vantro::base {
namespace detail {

thread_local constinit std::size_t metric_shard = kUnclaimedShard;

namespace {

static_assert(kMetricShards < 64, "the free shards are one 64-bit mask");
std::atomic<std::uint64_t> claimed_shards{0};

// Hands the thread's shard back when the thread ends. The release pairs with the next owner's
// claim, so its adds see every add made here.
struct ShardLease {
  std::size_t shard = kMetricShards;
  ~ShardLease() {
    metric_shard = kMetricShards;  // destructors that run later share the spare shard
    if (shard < kMetricShards) {
      claimed_shards.fetch_and(~(std::uint64_t{1} << shard), std::memory_order_release);
    }
  }
};

}  // namespace

std::size_t ClaimMetricShard() {
  thread_local ShardLease lease;
  std::uint64_t used = claimed_shards.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t free = ~used & ((std::uint64_t{1} << kMetricShards) - 1);
    if (free == 0) {
      lease.shard = kMetricShards;
      break;
    }
    const auto shard = static_cast<std::size_t>(std::countr_zero(free));
    if (claimed_shards.compare_exchange_weak(used, used | (std::uint64_t{1} << shard),
                                             std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
      lease.shard = shard;
      break;
    }
  }
  metric_shard = lease.shard;
  return lease.shard;
}

}  // namespace detail

CounterBlock::CounterBlock(std::size_t counters)
    : counters_(counters),
      lines_per_shard_((counters + 7) / 8),
      lines_(new Line[(kMetricShards + 1) * lines_per_shard_]) {}

std::uint64_t CounterBlock::Sum(std::size_t index) const {
  std::uint64_t total = 0;
  for (std::size_t shard = 0; shard <= kMetricShards; ++shard) {
    total += cellAt(shard, index).load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace vantro::base
