// A TCP tunnel of the real vantro executable under load while things break around it: the edge
// closes its slots one by one, and local services misbehave (never read, reset, answer slowly).
// Cut connections must end, never deliver wrong bytes, and the rest must keep working.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "edge/edge_server.hpp"
#include "support/chaos_scale.hpp"
#include "support/client_env.hpp"
#include "support/echo_streams.hpp"
#include "support/net_temp_dir.hpp"
#include "support/process.hpp"
#include "support/tcp_services.hpp"
#include "support/text_count.hpp"
#include "support/token_edge.hpp"
#include "support/wait_until.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::EchoStreams;
using testing::Stream;
using testing::Visitor;

constexpr const char* kToken = "chaos-token";

class ChaosTcpTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::StartTokenEdge(kToken);
    ASSERT_TRUE(started) << started.error().message();
    edge_ = std::move(*started);
  }

  std::unique_ptr<ChildProcess> StartTunnel(int pool_size) {
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{VANTRO_BINARY, "tcp", local_.address(), "--server",
                                 edge_->ServerURL(), "--pool-size", std::to_string(pool_size)},
        testing::ClientProcessOptions(home_.path(), kToken));
    EXPECT_TRUE(Banners(*child, 1)) << child->Stdout() << child->Stderr();
    return child;
  }

  static bool Banners(ChildProcess& child, std::size_t n) {
    return child.WaitForOutput(
        Stream::Stdout,
        [n](std::string_view out) {
          return testing::Occurrences(out, "Press Ctrl+C to stop.") >= n;
        },
        30s);
  }

  std::vector<std::uint64_t> AuthenticatedSlots() const {
    std::vector<std::uint64_t> ids;
    for (const auto& s : edge_->Slots()) {
      if (s.Authenticated) ids.push_back(s.ConnectionID);
    }
    return ids;
  }

  std::string RemoteAddr() const {
    auto tunnels = edge_->Tunnels();
    return tunnels.size() == 1 ? tunnels.front().RemoteAddr : "";
  }

  testing::ScopedTempDir home_;
  testing::LocalService local_;
  std::unique_ptr<edge::EdgeServer> edge_;
};

// Every slot of the pool goes, one at a time, half of them with a close frame and half dropped,
// while long streams run. The slots left keep serving new connections; once the last one is
// gone the session is lost, the command reconnects, and the pool is whole again.
TEST_F(ChaosTcpTunnelTest, PoolHealsAfterSlotsCloseOneByOneUnderLoad) {
  const int pool = testing::ChaosScale(4, 8);
  const int cycles = testing::ChaosScale(1, 5);
  constexpr int kStreams = 40;
  auto child = StartTunnel(pool);
  testing::EchoTotals cut_sum;
  testing::EchoTotals fresh_sum;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(
        testing::WaitUntil([&] { return AuthenticatedSlots().size() == std::size_t(pool); }, 20s))
        << "the pool did not fill: " << AuthenticatedSlots().size();
    const std::string remote = RemoteAddr();
    ASSERT_FALSE(remote.empty());
    const auto slots = AuthenticatedSlots();

    EchoStreams load(remote, kStreams, 1ull << 30);
    ASSERT_TRUE(load.WaitDelivered(64 << 10, 30s)) << load.Totals().Describe();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      ASSERT_TRUE(i % 2 == 0 ? edge_->CloseSlot(slots[i], 1001) : edge_->DropSlot(slots[i]));
      ASSERT_TRUE(testing::WaitUntil(
          [&] { return AuthenticatedSlots().size() == slots.size() - i - 1; }, 15s));
      if (i + 1 == slots.size()) break;
      EchoStreams fresh(remote, 8, 256 << 10);
      ASSERT_TRUE(fresh.WaitEnded(30s)) << fresh.Totals().Describe();
      const auto t = fresh.Totals();
      EXPECT_EQ(t.completed, 8) << "with " << slots.size() - i - 1 << " slots: " << t.Describe();
      EXPECT_EQ(t.corrupted, 0u) << t.Describe();
      fresh_sum.sent += t.sent;
      fresh_sum.delivered += t.delivered;
      fresh_sum.corrupted += t.corrupted;
    }
    ASSERT_TRUE(load.WaitEnded(30s))
        << "a stream of a closed slot hangs: " << load.Totals().Describe();
    const auto t = load.Totals();
    EXPECT_EQ(t.corrupted, 0u) << t.Describe();
    cut_sum.sent += t.sent;
    cut_sum.delivered += t.delivered;
    cut_sum.corrupted += t.corrupted;
    cut_sum.cut += t.cut;

    ASSERT_TRUE(Banners(*child, static_cast<std::size_t>(cycle) + 1))
        << child->Stdout() << child->Stderr();
  }
  ASSERT_TRUE(
      testing::WaitUntil([&] { return AuthenticatedSlots().size() == std::size_t(pool); }, 20s));
  EchoStreams after(RemoteAddr(), kStreams, 256 << 10);
  ASSERT_TRUE(after.WaitEnded(30s)) << after.Totals().Describe();
  const auto t = after.Totals();
  EXPECT_EQ(t.completed, kStreams) << t.Describe();
  EXPECT_EQ(t.corrupted, 0u) << t.Describe();
  EXPECT_TRUE(testing::WaitUntil([&] { return local_.open() == 0; }, 15s)) << local_.open();
  std::printf(
      "[chaos] slots closed: %d x %d\n[chaos] cut streams: %d cut, bytes sent %llu, delivered "
      "%llu, corrupted %llu\n[chaos] during healing: bytes sent %llu, delivered %llu, corrupted "
      "%llu\n[chaos] after: %s\n",
      cycles, pool, cut_sum.cut, static_cast<unsigned long long>(cut_sum.sent),
      static_cast<unsigned long long>(cut_sum.delivered),
      static_cast<unsigned long long>(cut_sum.corrupted),
      static_cast<unsigned long long>(fresh_sum.sent),
      static_cast<unsigned long long>(fresh_sum.delivered),
      static_cast<unsigned long long>(fresh_sum.corrupted), t.Describe().c_str());
}

// A slot lost while the others live on: the edge ends that slot's visitors with it, so the
// client must end their local connections too instead of keeping them open for nothing.
TEST_F(ChaosTcpTunnelTest, LocalConnectionsOfALostSlotAreClosed) {
  auto child = StartTunnel(2);
  ASSERT_TRUE(testing::WaitUntil([&] { return AuthenticatedSlots().size() == 2; }, 20s));
  const std::string remote = RemoteAddr();
  constexpr int kVisitors = 8;
  std::vector<std::unique_ptr<Visitor>> visitors;
  for (int i = 0; i < kVisitors; ++i) {
    visitors.push_back(std::make_unique<Visitor>(remote));
    ASSERT_TRUE(visitors.back()->Send("echo\nx"));
    ASSERT_EQ(visitors.back()->Read(1), "x");
  }
  ASSERT_EQ(local_.open(), kVisitors);

  ASSERT_TRUE(edge_->DropSlot(AuthenticatedSlots().front()));
  ASSERT_TRUE(testing::WaitUntil([&] { return AuthenticatedSlots().size() == 1; }, 15s));
  int alive = 0;
  for (auto& v : visitors) {
    if (v->Send("y") && v->Read(1, 5000) == "y") ++alive;
  }
  ASSERT_GT(alive, 0) << "every visitor was on the lost slot";
  ASSERT_LT(alive, kVisitors) << "no visitor was on the lost slot";
  EXPECT_TRUE(testing::WaitUntil([&] { return local_.open() == alive; }, 10s))
      << local_.open() << " local connections open for " << alive << " visitors";
  std::string error;
  EXPECT_EQ(testing::EchoRoundTrips(remote, 8, 64 << 10, &error), 8) << error;
}

// Local services that never read, that reset, and that answer slowly, all at once beside
// ordinary streams: the ordinary ones complete, every misbehaving one ends with a close (or
// with its slow answer whole), and nothing hangs.
TEST_F(ChaosTcpTunnelTest, MisbehavingLocalServicesDoNotHoldUpOthers) {
  const int each = testing::ChaosScale(4, 40);
  constexpr int kNeverReads = 6;
  constexpr std::uint64_t kSlowBytes = 64 << 10;
  auto child = StartTunnel(2);
  const std::string remote = RemoteAddr();
  ASSERT_FALSE(remote.empty());

  struct Case {
    const char* name;
    int visitors;
    std::function<std::string()> visit;  // what was wrong, or "" when it went right
  };
  const std::vector<Case> cases = {
      // Several on each slot: they share the slot reader's budget for waiting, so together
      // they hold it no longer than one may, well inside the edge's own write time-out.
      {"never reads", kNeverReads,
       [&]() -> std::string {
         Visitor v(remote);
         if (!v.Send("stall\n")) return "no connection";
         const std::string chunk(1 << 20, 'x');
         for (int i = 0; i < 64 && v.Send(chunk); ++i) {
         }
         return v.WaitClosed(20000) ? "" : "not closed";
       }},
      {"resets", each,
       [&]() -> std::string {
         Visitor v(remote);
         if (!v.Send("reset\n")) return "no connection";
         const std::string got = v.Read(1, 10000);
         if (!got.empty()) return "got bytes from a reset service";
         return v.WaitClosed(10000) ? "" : "not closed";
       }},
      {"answers slowly", each,
       [&]() -> std::string {
         Visitor v(remote);
         if (!v.Send("slow " + std::to_string(kSlowBytes) + "\n")) return "no connection";
         const std::string got = v.Read(kSlowBytes, 20000);
         for (std::size_t i = 0; i < got.size(); ++i) {
           if (got[i] != testing::PatternByte(i)) return "wrong byte at " + std::to_string(i);
         }
         if (got.size() != kSlowBytes) return "short answer: " + std::to_string(got.size());
         return v.WaitClosed(10000) ? "" : "not closed";
       }},
  };
  ASSERT_EQ(cases.size(), 3u);

  std::size_t total = 0;
  for (const auto& c : cases) total += static_cast<std::size_t>(c.visitors);
  std::vector<std::string> failures;
  failures.reserve(total);  // the threads hold references into it
  std::vector<std::thread> visitors;
  for (const auto& c : cases) {
    for (int k = 0; k < c.visitors; ++k) {
      failures.emplace_back();
      visitors.emplace_back([&c, &why = failures.back()] {
        why = c.visit();
        if (!why.empty()) why = std::string(c.name) + ": " + why;
      });
    }
  }
  EchoStreams ordinary(remote, 20, 1 << 20);
  EXPECT_TRUE(ordinary.WaitEnded(30s)) << ordinary.Totals().Describe();
  for (auto& v : visitors) v.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  const auto t = ordinary.Totals();
  EXPECT_EQ(t.completed, 20) << t.Describe();
  EXPECT_EQ(t.corrupted, 0u) << t.Describe();
  std::printf("[chaos] beside misbehaving services: %s\n", t.Describe().c_str());

  std::string error;
  EXPECT_EQ(testing::EchoRoundTrips(remote, 8, 64 << 10, &error), 8) << error << child->Stderr();
  // Every connection is over on the service's side, but for the stalled ones: they read
  // nothing, so they never see the client's close.
  EXPECT_TRUE(testing::WaitUntil([&] { return local_.open() == kNeverReads; }, 15s))
      << local_.open();
}

}  // namespace
}  // namespace vantro
