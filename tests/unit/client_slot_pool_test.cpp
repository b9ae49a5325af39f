// Pool upkeep against a real development edge: extra slots that cannot join, slots that die,
// the watchdog, a forced reconnect, and Disconnect.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/context_async.hpp"
#include "client_test_support.hpp"

namespace vantro::client {
namespace {

namespace asio = boost::asio;
using namespace testing;
using protocol::MessageType;
using DialResult = SlotPool::DialResult;

using ClientSlotPoolTest = ClientEdgeTest;

TEST_F(ClientSlotPoolTest, PoolStaysSmallerWhenTheEdgeTakesOneConnection) {
  edge_->faults().MaxConnections = 1;
  auto c = MakeClient(Config(4));
  ASSERT_TRUE(c->Connect());

  ASSERT_TRUE(logs_.WaitFor("[POOL] slot", 3));
  const std::regex form(
      R"(\[POOL\] slot ([123]) failed to connect: after 5 attempts: .+ \(continuing with 1 slots\))");
  std::set<std::string> indices;
  for (const auto& line : logs_.Matching("[POOL] slot")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    indices.insert(m[1]);
  }
  EXPECT_EQ(indices, (std::set<std::string>{"1", "2", "3"}));
  // Each extra slot made its own five attempts.
  EXPECT_EQ(logs_.Count("Connection attempt"), 12u);
  EXPECT_EQ(c->PoolSize(), 1);

  auto tunnel = c->CreateTunnel("127.0.0.1:3000", "", "", "", "", false);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  EXPECT_EQ(edge_->Tunnels().size(), 1u);
}

TEST_F(ClientSlotPoolTest, OnlyTheLastSlotLostReportsTheSession) {
  auto c = Connected(4);
  auto edge_slots = edge_->Slots();
  ASSERT_EQ(edge_slots.size(), 4u);

  ASSERT_TRUE(edge_->DropSlot(edge_slots[1].ConnectionID));
  ASSERT_TRUE(WaitUntil([&] { return c->PoolSize() == 3; }));
  EXPECT_EQ(disconnects_.load(), 0);

  for (std::size_t i : {0u, 2u, 3u}) ASSERT_TRUE(edge_->DropSlot(edge_slots[i].ConnectionID));
  ASSERT_TRUE(WaitUntil([&] { return c->PoolSize() == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return disconnects_.load() == 1; }));
  // The reporting is once only: disconnecting afterwards adds nothing.
  c->Disconnect();
  EXPECT_EQ(disconnects_.load(), 1);
}

TEST_F(ClientSlotPoolTest, ForceReconnectReportsOnce) {
  auto c = Connected(4);
  Peer::forceReconnect(*c);
  EXPECT_EQ(disconnects_.load(), 1);
  // Every read task ends and detaches its slot; none reports again.
  ASSERT_TRUE(WaitUntil([&] { return c->PoolSize() == 0 && edge_->Slots().empty(); }));
  EXPECT_EQ(disconnects_.load(), 1);
}

TEST_F(ClientSlotPoolTest, WatchdogClosesSilentSlots) {
  Timings timings = FastTimings();
  timings.WatchdogPeriod = 20ms;
  timings.StaleAfter = 300ms;
  ClientConfig config = Config(2);
  config.PingInterval = 30ms;
  auto c = MakeClient(config, timings);
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(WaitUntil([&] { return c->PoolSize() == 2; }));
  // Answered pings keep the pool alive well past the staleness limit.
  const auto ticks = Peer::pingTicks(*c);
  ASSERT_TRUE(WaitUntil([&] { return Peer::pingTicks(*c) >= ticks + 30; }));
  EXPECT_EQ(c->PoolSize(), 2);
  EXPECT_EQ(logs_.Count("force-closing"), 0u);

  edge_->faults().StopReading = true;  // no pongs, no health replies, connections stay open
  ASSERT_TRUE(WaitUntil([&] { return disconnects_.load() == 1; }));
  EXPECT_EQ(c->PoolSize(), 0);
  const auto stale = logs_.Matching("force-closing");
  ASSERT_EQ(stale.size(), 2u);
  const std::regex form(R"(Slot ([01]) stale \(no pong for [0-9]+s\), force-closing)");
  std::set<std::string> ids;
  for (const auto& line : stale) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    ids.insert(m[1]);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"0", "1"}));
}

TEST_F(ClientSlotPoolTest, UnauthenticatedClientStaysQuiet) {
  edge_->faults().FailAuthFrom = 2;  // the first slot is accepted, the second refused
  Timings timings = FastTimings();
  timings.WatchdogPeriod = 20ms;
  timings.StaleAfter = 150ms;
  ClientConfig config = Config(2);
  config.PingInterval = 20ms;
  auto c = MakeClient(config, timings);
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(WaitUntil([&] { return !Peer::isAuthenticated(*c); }));

  // A health check queued just before the refusal may still be on its way: a marker queued
  // behind it on every slot tells when the edge has read everything sent so far.
  auto slots = Peer::slots(*c);
  ASSERT_EQ(slots.size(), 2u);
  const std::string marker = RawMessage(static_cast<int>(MessageType::HealthCheckResponse), "{}");
  for (auto& slot : slots)
    ASSERT_TRUE(slot->queueText(wsSlot::Frame(marker.begin(), marker.end())));
  ASSERT_TRUE(WaitUntil([&] { return Received(MessageType::HealthCheckResponse) == 2; }));
  const auto health_checks = Received(MessageType::HealthCheck);
  const auto ticks = Peer::pingTicks(*c);
  // Far longer than the staleness limit: the watchdog would have fired by now.
  ASSERT_TRUE(WaitUntil([&] { return Peer::pingTicks(*c) >= ticks + 40; }));
  EXPECT_EQ(Received(MessageType::HealthCheck), health_checks);
  EXPECT_EQ(logs_.Count("force-closing"), 0u);
  EXPECT_GE(c->PoolSize(), 1);

  // Tunnel requests are refused on the spot and nothing reaches the edge.
  auto tunnel = c->CreateTunnel("127.0.0.1:3000", "", "", "", "", false);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().message(), "not authenticated");
  auto destroyed = c->DestroyTunnel("t1");
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error().message(), "not authenticated");
  EXPECT_EQ(Received(MessageType::TunnelCreate), 0u);
  EXPECT_EQ(Received(MessageType::TunnelDestroy), 0u);
}

TEST_F(ClientSlotPoolTest, SilenceEndsSlotsAtTheReadDeadline) {
  Timings timings = FastTimings();
  timings.ReadDeadline = 300ms;
  ClientConfig config = Config(2);
  config.PingInterval = 30ms;
  auto c = MakeClient(config, timings);
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(WaitUntil([&] { return c->PoolSize() == 2; }));
  // Pongs and health replies move the deadline: the pool outlives it many times over.
  const auto ticks = Peer::pingTicks(*c);
  ASSERT_TRUE(WaitUntil([&] { return Peer::pingTicks(*c) >= ticks + 40; }));
  EXPECT_EQ(c->PoolSize(), 2);

  edge_->faults().StopReading = true;
  ASSERT_TRUE(WaitUntil([&] { return disconnects_.load() == 1; }));
  EXPECT_EQ(c->PoolSize(), 0);
  EXPECT_EQ(logs_.Count("force-closing"), 0u);  // the watchdog's limit is still 90s
  EXPECT_EQ(logs_.Count("Connection lost"), 0u);
}

// A dial that never completes until its context is cancelled, and then takes a little while
// to wind down, like a handshake being torn down.
asio::awaitable<DialResult> DialUntilCancelled(std::shared_ptr<std::atomic<int>> started,
                                               std::shared_ptr<std::atomic<int>> ended,
                                               std::shared_ptr<base::Context> ctx) {
  started->fetch_add(1);
  co_await base::AsyncWaitCancelled(ctx);
  asio::steady_timer teardown(co_await asio::this_coro::executor, 50ms);
  (void)co_await teardown.async_wait(asio::as_tuple(asio::use_awaitable));
  ended->fetch_add(1);
  co_return std::unexpected(base::Context::CanceledError());
}

TEST_F(ClientSlotPoolTest, DisconnectWaitsForExtraSlotsBeingDialled) {
  auto c = MakeClient(Config(4));
  auto started = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto first = std::make_shared<std::atomic<bool>>(true);
  auto& dial_slot = Peer::dialSlot(*c);
  dial_slot = [real = dial_slot, started, ended, first](
                  std::shared_ptr<base::Context> ctx, net::DialerSettings settings,
                  std::string url) -> asio::awaitable<DialResult> {
    if (first->exchange(false)) return real(std::move(ctx), std::move(settings), std::move(url));
    return DialUntilCancelled(started, ended, std::move(ctx));
  };
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(WaitUntil([&] { return started->load() == 3; }));

  ASSERT_TRUE(c->Disconnect());
  EXPECT_EQ(ended->load(), 3);
  EXPECT_EQ(c->PoolSize(), 0);
  EXPECT_EQ(disconnects_.load(), 0);
  EXPECT_EQ(logs_.Count("[POOL]"), 0u);
  EXPECT_TRUE(WaitUntil([&] { return edge_->Slots().empty(); }));
  EXPECT_TRUE(c->Disconnect());  // again: nothing left to do
}

TEST_F(ClientSlotPoolTest, AfterDisconnectNothingIsSentAndNothingReported) {
  auto c = Connected(2);
  ASSERT_TRUE(c->Disconnect());
  EXPECT_TRUE(WaitUntil([&] { return edge_->Slots().empty(); }));
  EXPECT_EQ(disconnects_.load(), 0);
  auto tunnel = c->CreateTunnel("127.0.0.1:3000", "", "", "", "", false);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().message(), "failed to send tunnel request: no active slots");
}

TEST_F(ClientSlotPoolTest, DroppedClientClosesItsSlots) {
  {
    auto c = Connected(3);
    clients_.clear();  // the last reference, without Disconnect
  }
  EXPECT_TRUE(WaitUntil([&] { return edge_->Slots().empty(); }));
}

}  // namespace
}  // namespace vantro::client
