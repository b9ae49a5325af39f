// The real vantro executable forwarding TCP connections through a development edge (in-process,
// so the test can look inside it) to real local services on loopback.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/tunnel_client.hpp"
#include "edge/edge_server.hpp"
#include "protocol/binary_frames.hpp"
#include "support/net_temp_dir.hpp"
#include "support/process.hpp"
#include "support/tcp_services.hpp"
#include "support/text_count.hpp"
#include "support/wait_until.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::LocalService;
using testing::ProcessOptions;
using testing::Stream;
using testing::Visitor;

constexpr const char* kToken = "e2e-token";

// Generous: the client here is a separate process, possibly under a sanitizer.
bool WaitUntil(const std::function<bool()>& condition) {
  return testing::WaitUntil(condition, 15s);
}

class TcpTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override { StartEdge("127.0.0.1:0"); }

  void StartEdge(const std::string& listen, std::chrono::nanoseconds write_timeout = 10s) {
    edge::EdgeOptions options;
    options.Listen = listen;
    options.Timings.WriteTimeout = write_timeout;
    options.Tokens.push_back(edge::TokenGrant{.Token = kToken});
    auto started = edge::EdgeServer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    edge_ = std::move(*started);
  }

  ProcessOptions Options() const {
    ProcessOptions o;
    o.env = {{"VANTRO_TOKEN", kToken},
             {"VANTRO_NO_UPDATE", "1"},
             {"NO_COLOR", "1"},
             {"APPDATA", home_.path()},
             {"HOME", home_.path()}};
    o.unset_env = {"VANTRO_TOKEN_FILE", "VANTRO_SERVER_URL", "VANTRO_SITE_ORIGIN",
                   "VANTRO_POOL_SIZE",  "HTTPS_PROXY",       "HTTP_PROXY",
                   "https_proxy",       "http_proxy"};
    return o;
  }

  // Starts `vantro tcp` for the local service and waits for its banner.
  std::unique_ptr<ChildProcess> StartTunnel(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {VANTRO_BINARY, "tcp", local_.address(), "--server",
                                     edge_->ServerURL()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = std::make_unique<ChildProcess>(argv, Options());
    EXPECT_TRUE(child->WaitForOutput(Stream::Stdout, "Press Ctrl+C to stop.", 20s))
        << child->Stdout() << child->Stderr();
    return child;
  }

  std::string RemoteAddr() const {
    auto tunnels = edge_->Tunnels();
    return tunnels.empty() ? "" : tunnels.front().RemoteAddr;
  }

  std::uint64_t Events(std::uint8_t code) const { return edge_->ReceivedEvents(code); }

  testing::ScopedTempDir home_;
  LocalService local_;
  std::unique_ptr<edge::EdgeServer> edge_;
};

TEST_F(TcpTunnelTest, NotLoggedInFailsBeforeAnyNetworkUse) {
  auto options = Options();
  options.env.erase("VANTRO_TOKEN");
  options.unset_env.push_back("VANTRO_TOKEN");
  auto r = testing::RunProcess(
      {VANTRO_BINARY, "tcp", local_.address(), "--server", edge_->ServerURL()}, options);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("Error: not logged in. Run 'vantro login' or 'vantro' to log in\n"))
      << r.err;
  EXPECT_EQ(edge_->ReceivedCount(protocol::MessageType::AuthRequest), 0u);
  EXPECT_EQ(local_.accepted(), 0);
}

// Bytes both ways, many connections at once, and a clean stop on SIGINT.
TEST_F(TcpTunnelTest, ForwardsConcurrentConnectionsAndStopsOnInterrupt) {
  auto child = StartTunnel();
  const std::string out = child->Stdout();
  EXPECT_NE(out.find("Your tunnel is active!"), std::string::npos) << out;
  EXPECT_NE(out.find("  Local:     " + local_.address() + "\n"), std::string::npos) << out;
  const std::string remote = RemoteAddr();
  ASSERT_FALSE(remote.empty());
  EXPECT_NE(out.find("  Address:   " + remote + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "colour is off";

  std::string error;
  EXPECT_EQ(testing::EchoRoundTrips(remote, 1, 1 << 20, &error), 1) << error;
  EXPECT_EQ(testing::EchoRoundTrips(remote, 1000, 16 * 1024, &error), 1000) << error;

  ASSERT_TRUE(child->Signal(SIGINT));
  auto status = child->Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << child->Stderr();
  EXPECT_TRUE(child->Stdout().ends_with("\n  Stopping tunnel...\n  Tunnel closed.\n"))
      << child->Stdout();
  EXPECT_EQ(edge_->ReceivedCount(protocol::MessageType::TunnelDestroy), 1u);
}

// Ctrl+C while connecting stops the command at once: in the authentication wait and between
// dial retries, each of which would otherwise run for many seconds.
TEST_F(TcpTunnelTest, InterruptWhileConnectingStopsPromptly) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // before the command starts
    std::string connecting;         // seen on standard error once it is connecting
    std::function<bool()> ready;    // or this
  };
  const std::vector<Case> cases = {
      {"authentication unanswered", [&] { edge_->faults().NeverAnswerAuth = true; }, "",
       [&] { return edge_->ReceivedCount(protocol::MessageType::AuthRequest) >= 1; }},
      {"edge refusing", [&] { edge_->Stop(); }, "Connection attempt 1 failed", nullptr},
  };
  ASSERT_EQ(cases.size(), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    ChildProcess child({VANTRO_BINARY, "tcp", local_.address(), "--server", edge_->ServerURL()},
                       Options());
    if (c.ready) {
      ASSERT_TRUE(WaitUntil(c.ready)) << child.Stdout() << child.Stderr();
    } else {
      ASSERT_TRUE(child.WaitForOutput(Stream::Stderr, c.connecting, 15s)) << child.Stderr();
    }
    ASSERT_TRUE(child.Signal(SIGINT));
    auto status = child.Wait(5s);
    ASSERT_TRUE(status) << "still connecting\n" << child.Stdout() << child.Stderr();
    EXPECT_EQ(status->code, 0) << child.Stderr();
    EXPECT_EQ(child.Stdout(), "Connecting...\n");
  }
}

// How each way of ending a connection is reported to the edge.
TEST_F(TcpTunnelTest, ConnectionEndings) {
  auto child = StartTunnel();
  const std::string remote = RemoteAddr();
  ASSERT_FALSE(remote.empty());

  // The local service closes: the visitor sees the end, the edge hears one "disconnect".
  {
    Visitor v(remote);
    ASSERT_TRUE(v.connected());
    ASSERT_TRUE(v.Send("bye\n"));
    EXPECT_EQ(v.Read(3), "bye");
    EXPECT_TRUE(v.WaitClosed());
    EXPECT_TRUE(WaitUntil([&] { return Events(protocol::kEventDisconnect) == 1; }));
  }

  // The local service stops reading: only that connection ends; another one still works.
  {
    Visitor stalled(remote);
    ASSERT_TRUE(stalled.Send("stall\n"));
    std::thread flood([&] {
      const std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 64 && stalled.Send(chunk); ++i) {
      }
    });
    std::string error;
    EXPECT_EQ(testing::EchoRoundTrips(remote, 4, 64 * 1024, &error), 4) << error;
    EXPECT_TRUE(stalled.WaitClosed(20000));
    flood.join();
    EXPECT_TRUE(WaitUntil([&] { return Events(protocol::kEventDisconnect) >= 2; }));
    EXPECT_EQ(testing::EchoRoundTrips(remote, 4, 64 * 1024, &error), 4) << error;
  }
  EXPECT_EQ(Events(protocol::kEventConnectFail), 0u);

  // The local service is gone: one "connect_fail", no "disconnect", and the down notice.
  // Only the stalled connection is still open on the service's side (the client has already
  // finished it); every other one is over, so nothing else can end now.
  ASSERT_TRUE(WaitUntil([&] { return local_.open() == 1; }));
  const auto disconnects = Events(protocol::kEventDisconnect);
  local_.Stop();
  ASSERT_FALSE(Visitor(local_.address()).connected()) << "the local service still listens";
  {
    Visitor v(remote);
    ASSERT_TRUE(v.connected());
    EXPECT_TRUE(v.WaitClosed());
  }
  EXPECT_TRUE(WaitUntil([&] { return Events(protocol::kEventConnectFail) == 1; }))
      << child->Stdout() << child->Stderr();
  EXPECT_TRUE(child->WaitForOutput(Stream::Stdout, "is not responding.", 10s));
  EXPECT_EQ(Events(protocol::kEventDisconnect), disconnects);
}

// A slow uplink: the edge drains the client's WebSocket in bursts, so the client's queues fill
// up again and again. The download still arrives whole and in order, and the connection ends
// with the local service's own end, not with a cut.
TEST_F(TcpTunnelTest, BurstyUplinkDeliversALargeDownloadWhole) {
  edge_->faults().ReadBurstBytes = 4 << 20;
  edge_->faults().ReadBurstPause = std::chrono::milliseconds(30);
  auto child = StartTunnel({"--pool-size", "1"});
  const std::string remote = RemoteAddr();
  ASSERT_FALSE(remote.empty());

  constexpr std::uint64_t kTotal = 256ull << 20;
  Visitor v(remote);
  ASSERT_TRUE(v.connected());
  ASSERT_TRUE(v.Send("send " + std::to_string(kTotal) + "\n"));
  std::uint64_t got = 0;
  std::uint64_t first_bad = kTotal;
  for (;;) {
    const std::string piece = v.Read(1 << 20, 30000);
    if (piece.empty()) break;
    for (std::size_t k = 0; k < piece.size() && first_bad == kTotal; ++k) {
      if (piece[k] != testing::PatternByte(got + k)) first_bad = got + k;
    }
    got += piece.size();
  }
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(first_bad, kTotal) << "bytes differ from offset " << first_bad;
  EXPECT_TRUE(WaitUntil([&] { return Events(protocol::kEventDisconnect) == 1; }));
  EXPECT_EQ(child->Stderr().find("closing it"), std::string::npos) << child->Stderr();
}

// A local service that stops reading for two seconds during an upload loses nothing; another
// connection on the same slot waits at most that long, and then goes on.
TEST_F(TcpTunnelTest, PausedLocalServiceLosesNothing) {
  auto child = StartTunnel({"--pool-size", "1"});
  const std::string remote = RemoteAddr();
  ASSERT_FALSE(remote.empty());

  std::string upload_error;
  int uploaded = 0;
  std::thread upload([&] {
    uploaded = testing::EchoRoundTrips(remote, 1, 32 << 20, &upload_error, "pause 2000\n");
  });
  // Started while the upload is stalled: it shares the only slot.
  ASSERT_TRUE(WaitUntil([&] { return local_.accepted() >= 1; }));
  std::string error;
  EXPECT_EQ(testing::EchoRoundTrips(remote, 1, 64 * 1024, &error), 1) << error;
  upload.join();
  EXPECT_EQ(uploaded, 1) << upload_error;
  EXPECT_EQ(child->Stderr().find("closing it"), std::string::npos) << child->Stderr();
}

// Several local services that read nothing, all on the only slot: their waits share the slot
// reader's budget, so together they hold it no longer than one of them may. Waiting for each in
// turn would hold it past the edge's write time-out, and the edge would drop the slot with every
// other stream on it.
TEST_F(TcpTunnelTest, StalledLocalServicesOnOneSlotShareItsReadersBudget) {
  edge_.reset();
  StartEdge("127.0.0.1:0", 1500ms);
  config::ClientConfig cfg;
  cfg.ServerURL = edge_->ServerURL();
  cfg.SessionToken = kToken;
  cfg.PoolSize = 1;
  client::Timings timings;
  timings.LocalEnqueueWait = 600ms;
  timings.ReaderStallBudget = 600ms;
  auto client = client::NewTunnelClient(cfg, timings);
  std::atomic<bool> lost{false};
  client->OnDisconnect = [&lost] { lost = true; };
  ASSERT_TRUE(client->Connect());
  auto tunnel = client->CreateTunnel(local_.address(), "", "", "", "", false);
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  const auto slots = edge_->Slots();
  ASSERT_EQ(slots.size(), 1u);

  constexpr int kStalled = 4;
  std::vector<std::thread> visitors;
  std::atomic<int> closed{0};
  for (int k = 0; k < kStalled; ++k) {
    visitors.emplace_back([&] {
      Visitor v(tunnel->RemoteAddr);
      if (!v.Send("stall\n")) return;
      const std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 64 && v.Send(chunk); ++i) {
      }
      if (v.WaitClosed(20000)) ++closed;
    });
  }
  for (auto& v : visitors) v.join();
  EXPECT_EQ(closed.load(), kStalled);

  EXPECT_FALSE(lost.load());
  const auto after = edge_->Slots();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.front().ConnectionID, slots.front().ConnectionID) << "the slot was replaced";
  std::string error;
  EXPECT_EQ(testing::EchoRoundTrips(tunnel->RemoteAddr, 4, 64 * 1024, &error), 4) << error;
  client->Disconnect();
}

// The edge goes away mid-transfer: the command reports the loss, reconnects with the same
// public name and serves again.
TEST_F(TcpTunnelTest, ReconnectsWithTheSameNameAfterTheEdgeRestarts) {
  auto child = StartTunnel();
  auto tunnels = edge_->Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  const std::string name = tunnels.front().SubDomain;
  const std::string listen = edge_->ListenAddress();

  std::thread transfer([remote = tunnels.front().RemoteAddr] {
    testing::EchoRoundTrips(remote, 8, 4 << 20);  // cut off by the restart
  });
  edge_->Stop();
  transfer.join();
  edge_.reset();
  StartEdge(listen);

  EXPECT_TRUE(
      child->WaitForOutput(Stream::Stdout, "\n  Connection lost. Reconnecting in 3s...\n", 15s))
      << child->Stdout();
  ASSERT_TRUE(child->WaitForOutput(
      Stream::Stdout,
      [](std::string_view out) {
        return testing::Occurrences(std::string(out), "Press Ctrl+C to stop.") == 2;
      },
      30s))
      << child->Stdout() << child->Stderr();
  tunnels = edge_->Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels.front().SubDomain, name);
  std::string error;
  EXPECT_EQ(testing::EchoRoundTrips(tunnels.front().RemoteAddr, 8, 64 * 1024, &error), 8) << error;
}

TEST_F(TcpTunnelTest, StrictSubdomainRefusesAnotherName) {
  // Another client holds the name.
  config::ClientConfig cfg;
  cfg.ServerURL = edge_->ServerURL();
  cfg.SessionToken = kToken;
  cfg.PoolSize = 1;
  auto holder = client::NewTunnelClient(cfg);
  ASSERT_TRUE(holder->Connect());
  ASSERT_TRUE(holder->CreateTunnel(local_.address(), "", "", "taken", "", false));

  auto r = testing::RunProcess({VANTRO_BINARY, "tcp", local_.address(), "--server",
                                edge_->ServerURL(), "--subdomain", " Taken ", "--strict-subdomain"},
                               Options());
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(
      r.err.starts_with("Error: subdomain 'taken' was not assigned (--strict-subdomain set).\n  "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("Error: subdomain reservation not honoured\n")) << r.err;
  EXPECT_EQ(r.out.find("Press Ctrl+C"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return edge_->Tunnels().size() == 1; }));
  holder->Disconnect();
}

}  // namespace
}  // namespace vantro
