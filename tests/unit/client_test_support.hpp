// Shared pieces of the tunnel client tests: a look inside the client, captured log lines,
// waiting on conditions, and a development edge on loopback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/logger.hpp"
#include "client/client_async.hpp"
#include "client/slot_pool.hpp"
#include "client/tunnel_client.hpp"
#include "edge/edge_server.hpp"
#include "support/wait_until.hpp"

namespace vantro::client {

// The client's internals, for tests only.
struct TunnelClientTestPeer {
  static void forceReconnect(TunnelClient& c) { c.forceReconnect(); }
  static std::shared_ptr<wsSlot> pickSlot(TunnelClient& c, std::string_view key) {
    return c.pool_->pickSlot(key);
  }
  static std::vector<std::shared_ptr<wsSlot>> slots(TunnelClient& c) { return c.pool_->slots(); }
  static bool isAuthenticated(const TunnelClient& c) { return c.isAuthenticated(); }
  static std::uint64_t pingTicks(const TunnelClient& c) { return c.pool_->pingTicks(); }
  // The pool's dial step, to stand in for the network; replace it before connecting.
  static SlotPool::DialFunction& dialSlot(TunnelClient& c) { return c.pool_->dialSlot; }
  static std::size_t pins(const TunnelClient& c) { return c.pool_->pins(); }
};

namespace testing {

using namespace std::chrono_literals;
using Peer = TunnelClientTestPeer;

inline constexpr auto kWait = 10s;

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = kWait) {
  return vantro::testing::WaitUntil(condition, timeout);
}

// Collects every log line (the edge's too) for the life of the object.
class LogCapture {
 public:
  // The sink owns the lines it writes to, so a line logged while the capture is going away
  // still lands somewhere valid.
  LogCapture() : state_(std::make_shared<State>()) {
    base::SetLogSinkForTest([state = state_](std::string_view line) {
      std::lock_guard lock(state->mu);
      state->lines.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines containing `text`, without the time prefix and the newline.
  std::vector<std::string> Matching(std::string_view text) const {
    std::vector<std::string> out;
    std::lock_guard lock(state_->mu);
    for (const auto& line : state_->lines) {
      if (line.find(text) == std::string::npos) continue;
      std::string body = line.size() > 20 ? line.substr(20) : line;  // "2009/01/23 01:23:23 "
      if (!body.empty() && body.back() == '\n') body.pop_back();
      out.push_back(std::move(body));
    }
    return out;
  }
  std::size_t Count(std::string_view text) const { return Matching(text).size(); }
  bool WaitFor(std::string_view text, std::size_t n = 1,
               std::chrono::milliseconds timeout = kWait) const {
    return WaitUntil([&] { return Count(text) >= n; }, timeout);
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

inline constexpr const char* kToken = "test-session-token";
inline constexpr std::int64_t kGrantMaxTunnels = 3;

// Timings for tests: retries in milliseconds and short waits; the liveness limits keep their
// real values unless a test is about them.
inline Timings FastTimings() {
  Timings t;
  t.DialRetryStep = 1ms;
  t.AuthSendWait = 2s;
  t.AuthVerdictWait = 5s;
  t.TunnelCreateWait = 5s;
  return t;
}

// A JSON control message as the edge would send it, with `data` as raw JSON (or none).
inline std::string RawMessage(int type, std::optional<std::string> data) {
  std::string out = fmt::format(
      R"({{"type":{},"id":"req_test","timestamp":"2025-03-01T14:05:09.52+05:00")", type);
  if (data) out += fmt::format(R"(,"data":{})", *data);
  out += "}";
  return out;
}

// A development edge with one accepted token, plus the clients a test makes against it. Clients
// are disconnected before the edge stops.
class ClientEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edge::EdgeOptions options;
    options.Tokens.push_back(edge::TokenGrant{.Token = kToken,
                                              .MaxTunnels = kGrantMaxTunnels,
                                              .VPNAccess = true,
                                              .TunnelDuration = std::chrono::nanoseconds(0)});
    auto started = edge::EdgeServer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    edge_ = std::move(*started);
  }

  void TearDown() override {
    if (edge_) edge_->faults().StopReading = false;
    for (auto& c : clients_) c->Disconnect();
    clients_.clear();
    edge_.reset();
  }

  ClientConfig Config(std::int64_t pool_size) const {
    ClientConfig config;
    config.ServerURL = edge_->ServerURL();
    config.SessionToken = kToken;
    config.PoolSize = pool_size;
    return config;
  }

  std::shared_ptr<TunnelClient> MakeClient(const ClientConfig& config,
                                           Timings timings = FastTimings()) {
    auto c = NewTunnelClient(config, timings);
    c->OnDisconnect = [this] { disconnects_.fetch_add(1); };
    clients_.push_back(c);
    return c;
  }

  // A connected client whose whole pool has joined; `prepare` sets callbacks before connecting.
  std::shared_ptr<TunnelClient> Connected(
      std::int64_t pool_size, Timings timings = FastTimings(),
      const std::function<void(TunnelClient&)>& prepare = nullptr) {
    auto c = MakeClient(Config(pool_size), timings);
    if (prepare) prepare(*c);
    auto status = c->Connect();
    EXPECT_TRUE(status) << status.error().message();
    EXPECT_TRUE(WaitUntil([&] { return c->PoolSize() == pool_size; }));
    EXPECT_TRUE(WaitUntil([&] { return AuthenticatedEdgeSlots() == pool_size; }));
    return c;
  }

  std::int64_t AuthenticatedEdgeSlots() const {
    auto slots = edge_->Slots();
    return std::count_if(slots.begin(), slots.end(),
                         [](const edge::SlotInfo& s) { return s.Authenticated; });
  }

  std::uint64_t Received(protocol::MessageType type) const { return edge_->ReceivedCount(type); }

  LogCapture logs_;
  std::unique_ptr<edge::EdgeServer> edge_;
  std::vector<std::shared_ptr<TunnelClient>> clients_;
  std::atomic<int> disconnects_{0};
};

}  // namespace testing
}  // namespace vantro::client
