// Lock-free counter blocks summed across threads, and the Prometheus text they are written as.
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <thread>
#include <vector>

#include "base/metric_counters.hpp"
#include "base/prometheus_text.hpp"
#include "support/metrics_scrape.hpp"

namespace vantro::base {
namespace {

// More threads alive at once than there are shards: the spare shard is shared, and no add may
// be lost either way.
TEST(MetricCountersTest, SumsEveryThreadsAddsBeyondTheShardCount) {
  CounterBlock block(10);
  constexpr int kThreads = static_cast<int>(kMetricShards) + 8;
  constexpr int kAdds = 20000;
  std::barrier all_alive(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      all_alive.arrive_and_wait();  // every thread holds its shard while the others add
      for (int i = 0; i < kAdds; ++i) {
        block.Add(0);
        block.Add(9, 3);
      }
      block.Sub(9, 3);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(block.Sum(0), std::uint64_t{kThreads} * kAdds);
  EXPECT_EQ(block.Sum(9), std::uint64_t{kThreads} * (kAdds - 1) * 3);
  EXPECT_EQ(block.Sum(5), 0u);
}

// A shard handed back by an ended thread keeps its counts for the next owner.
TEST(MetricCountersTest, CountsSurviveTheThreadsThatMadeThem) {
  CounterBlock block(1);
  for (int round = 0; round < 3 * static_cast<int>(kMetricShards); ++round) {
    std::thread([&] { block.Add(0, 2); }).join();
  }
  std::thread([&] { block.Sub(0, 6); }).join();
  EXPECT_EQ(block.Sum(0), 6 * kMetricShards - 6);
}

TEST(PrometheusTextTest, GroupsFamiliesAndEscapesLabels) {
  PrometheusText out;
  out.Counter("app_bytes_total", "Bytes.\nMore \\ help.", {{"tunnel", "a\"b\\c\nd"}}, 7);
  out.Gauge("app_up", "Up.", {}, -2);
  out.Counter("app_bytes_total", "Bytes.", {{"tunnel", "x"}}, 0);
  EXPECT_EQ(out.Text(),
            "# HELP app_bytes_total Bytes.\\nMore \\\\ help.\n"
            "# TYPE app_bytes_total counter\n"
            "app_bytes_total{tunnel=\"a\\\"b\\\\c\\nd\"} 7\n"
            "app_bytes_total{tunnel=\"x\"} 0\n"
            "# HELP app_up Up.\n"
            "# TYPE app_up gauge\n"
            "app_up -2\n");
}

TEST(PrometheusTextTest, HistogramBucketsAreCumulative) {
  PrometheusText out;
  const std::array<double, 2> bounds = {0.005, 1};
  const std::array<std::uint64_t, 3> buckets = {2, 0, 3};
  out.Histogram("app_seconds", "Time.", {{"tunnel", "t"}}, bounds, buckets, 12.5);
  const std::string text = out.Text();
  EXPECT_EQ(text,
            "# HELP app_seconds Time.\n"
            "# TYPE app_seconds histogram\n"
            "app_seconds_bucket{tunnel=\"t\",le=\"0.005\"} 2\n"
            "app_seconds_bucket{tunnel=\"t\",le=\"1\"} 2\n"
            "app_seconds_bucket{tunnel=\"t\",le=\"+Inf\"} 5\n"
            "app_seconds_sum{tunnel=\"t\"} 12.5\n"
            "app_seconds_count{tunnel=\"t\"} 5\n");
  if (testing::PromtoolPath().empty()) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus): format not checked";
  }
  EXPECT_EQ(testing::PromtoolProblems(text), "");
}

}  // namespace
}  // namespace vantro::base
