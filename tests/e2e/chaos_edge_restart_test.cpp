// The edge process killed (SIGKILL) and started again, over and over, while many connections
// stream through a TCP tunnel of the real vantro executable: no byte may come back corrupted or
// out of order, a cut connection must end rather than hang, every connection after the edge's
// return must work, and the client must give back its memory and descriptors.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "support/chaos_scale.hpp"
#include "support/client_env.hpp"
#include "support/echo_streams.hpp"
#include "support/net_temp_dir.hpp"
#include "support/proc_usage.hpp"
#include "support/process.hpp"
#include "support/tcp_services.hpp"
#include "support/text_count.hpp"
#include "support/wait_until.hpp"

#ifdef VANTRO_EDGE_BINARY

namespace vantro {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::EchoStreams;
using testing::EchoTotals;
using testing::Stream;

constexpr const char* kToken = "chaos-token";
constexpr int kStreams = 50;

// The vantro-edge program on `listen`; empty when it did not come up.
std::unique_ptr<ChildProcess> StartEdge(const std::string& listen, std::string* bound) {
  auto edge = std::make_unique<ChildProcess>(
      std::vector<std::string>{VANTRO_EDGE_BINARY, "--listen", listen, "--token", kToken});
  const std::regex listening(R"(vantro-edge listening on (\S+) \()");
  std::smatch m;
  std::string out;
  const bool up = edge->WaitForOutput(
      Stream::Stdout,
      [&](std::string_view text) {
        out = std::string(text);
        return std::regex_search(out, m, listening);
      },
      20s);
  if (!up) return nullptr;
  *bound = m[1];
  return edge;
}

// The tunnel's public address from the newest banner.
std::string LatestRemoteAddress(const std::string& out) {
  constexpr std::string_view mark = "  Address:   ";
  const auto at = out.rfind(mark);
  if (at == std::string::npos) return "";
  const auto start = at + mark.size();
  return out.substr(start, out.find('\n', start) - start);
}

void Add(EchoTotals& sum, const EchoTotals& t) {
  sum.sent += t.sent;
  sum.delivered += t.delivered;
  sum.corrupted += t.corrupted;
  sum.connections += t.connections;
  sum.completed += t.completed;
  sum.cut += t.cut;
  sum.refused += t.refused;
}

TEST(ChaosEdgeRestart, StreamsSurviveTheEdgeKilledAndRestarted) {
  const int rounds = testing::ChaosScale(3, 20);
  testing::LocalService local;
  testing::ScopedTempDir home;
  std::string listen;
  auto edge = StartEdge("127.0.0.1:0", &listen);
  ASSERT_TRUE(edge) << "the edge did not start";

  ChildProcess client({VANTRO_BINARY, "tcp", local.address(), "--server", "http://" + listen},
                      testing::ClientProcessOptions(home.path(), kToken));
  auto banners = [&](std::size_t n) {
    return client.WaitForOutput(
        Stream::Stdout,
        [n](std::string_view out) {
          return testing::Occurrences(out, "Press Ctrl+C to stop.") >= n;
        },
        30s);
  };
  ASSERT_TRUE(banners(1)) << client.Stdout() << client.Stderr();

  // Warm-up: the first full load sets the baseline the client has to return to.
  {
    EchoStreams warm(LatestRemoteAddress(client.Stdout()), kStreams, 256 << 10);
    ASSERT_TRUE(warm.WaitEnded(60s));
    ASSERT_EQ(warm.Totals().completed, kStreams) << warm.Totals().Describe();
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return local.open() == 0; }, 15s));
  const auto baseline = testing::ReadProcessUsage(client.Pid());
  ASSERT_GT(baseline.fds, 0);

  EchoTotals cut_sum;
  EchoTotals after_sum;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string remote = LatestRemoteAddress(client.Stdout());
    {
      // Long streams, cut by the kill: whatever comes back must be the right bytes.
      EchoStreams cut(remote, kStreams, 1ull << 30);
      ASSERT_TRUE(cut.WaitDelivered(64 << 10, 30s)) << cut.Totals().Describe();
      edge->Kill();
      edge = StartEdge(listen, &listen);
      ASSERT_TRUE(edge) << "the edge did not come back on " << listen;
      ASSERT_TRUE(cut.WaitEnded(30s)) << "a cut connection hangs: " << cut.Totals().Describe();
      const auto t = cut.Totals();
      EXPECT_EQ(t.corrupted, 0u) << t.Describe();
      EXPECT_EQ(t.refused, 0) << t.Describe();
      Add(cut_sum, t);
    }
    ASSERT_TRUE(banners(static_cast<std::size_t>(round) + 1)) << client.Stdout() << client.Stderr();
    {
      // After the return, every new connection works, whole.
      EchoStreams after(LatestRemoteAddress(client.Stdout()), kStreams, 256 << 10);
      ASSERT_TRUE(after.WaitEnded(60s)) << after.Totals().Describe();
      const auto t = after.Totals();
      EXPECT_EQ(t.completed, kStreams) << t.Describe();
      EXPECT_EQ(t.delivered, t.sent) << t.Describe();
      EXPECT_EQ(t.corrupted, 0u) << t.Describe();
      Add(after_sum, t);
    }
  }

  // Every local connection is closed, and the client is back to its baseline: descriptors
  // exactly, resident memory within the tolerance below (not checked under sanitizers).
  EXPECT_TRUE(testing::WaitUntil([&] { return local.open() == 0; }, 15s)) << local.open();
  // Queues drain and memory goes back to the allocator a little after the last connection. The
  // allocator keeps some of it: after this load the client sits anywhere from 2 to about 70 MiB
  // above its baseline, after 3 restarts as after 20; a leak of 5 MiB a restart would go past it
  // over 20.
  constexpr long kRssToleranceKiB = 96 * 1024;
  const bool check_rss = !testing::UnderSanitizer();
  testing::ProcessUsage after;
  const bool back = testing::WaitUntil(
      [&] {
        after = testing::ReadProcessUsage(client.Pid());
        return after.fds == baseline.fds &&
               (!check_rss || after.rss_kib <= baseline.rss_kib + kRssToleranceKiB);
      },
      15s);
  std::printf(
      "[chaos] %d edge kills\n[chaos] cut streams:   %s (in flight when cut: %llu)\n"
      "[chaos] after return: %s (lost: %llu)\n[chaos] client before: %s\n"
      "[chaos] client after:  %s\n",
      rounds, cut_sum.Describe().c_str(),
      static_cast<unsigned long long>(cut_sum.sent - cut_sum.delivered),
      after_sum.Describe().c_str(),
      static_cast<unsigned long long>(after_sum.sent - after_sum.delivered),
      baseline.Describe().c_str(), after.Describe().c_str());
  EXPECT_TRUE(back) << baseline.Describe() << " -> " << after.Describe();
}

}  // namespace
}  // namespace vantro

#endif  // VANTRO_EDGE_BINARY
