// Slowloris: a visitor opens many connections and never sends a byte, against every HTTP
// listener a visitor or a browser can reach: the edge's, the inspector's and the static
// origin's. Each must keep answering others meanwhile and end the idle connections on its own
// request time-out, giving their descriptors back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "edge/edge_server.hpp"
#include "net/http_fetch.hpp"
#include "staticsite/static_origin.hpp"
#include "support/chaos_scale.hpp"
#include "support/client_env.hpp"
#include "support/http_tunnel_fixture.hpp"
#include "support/idle_connections.hpp"
#include "support/net_temp_dir.hpp"
#include "support/proc_usage.hpp"
#include "support/process.hpp"
#include "support/tcp_services.hpp"
#include "support/token_edge.hpp"
#include "support/wait_until.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "chaos-token";
// Descriptors a server process opens and closes on its own meanwhile (slots joining, port checks
// and the like); hundreds of idle connections kept would stand out far above this.
constexpr int kFdTolerance = 8;

// One GET; the status, or 0 when there was no answer.
long Get(const std::string& url, const std::string& host) {
  net::HTTPRequest request;
  request.URL = url;
  request.Headers = {{"Host", host}};
  request.Timeout = 10s;
  auto reply = net::PerformHTTP(request);
  return reply ? reply->Status : 0;
}

struct Target {
  std::string address;                // where the idle connections go
  std::function<long()> serve;        // an ordinary request meanwhile: its status
  long want = 200;                    // the status it must get
  pid_t owner = 0;                    // whose descriptors to watch
  std::chrono::milliseconds timeout;  // the server's request time-out
};

void Slowloris(const char* name, const Target& target, int count) {
  SCOPED_TRACE(name);
  // A first request sets up what stays (the HTTP client's own state) before the baseline.
  ASSERT_EQ(target.serve(), target.want);
  const auto before = testing::ReadProcessUsage(target.owner);
  const auto started = std::chrono::steady_clock::now();
  testing::IdleConnections idle(target.address, count);
  ASSERT_EQ(idle.WaitConnected(30s), count);

  // Served while the idle connections are still held.
  EXPECT_EQ(target.serve(), target.want);
  EXPECT_GT(idle.Open(), 0) << "already freed: the check came too late to show anything";

  ASSERT_TRUE(idle.WaitAllClosed(target.timeout + 15s)) << idle.Open() << " still open";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_GE(took, target.timeout) << "freed before the time-out";
  testing::ProcessUsage after;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        after = testing::ReadProcessUsage(target.owner);
        return after.fds <= before.fds + kFdTolerance;
      },
      10s))
      << before.Describe() << " -> " << after.Describe();
  EXPECT_EQ(target.serve(), target.want);
  std::printf("[chaos] slowloris on the %s: %d idle connections freed after %lld ms; %s -> %s\n",
              name, count, static_cast<long long>(took.count()), before.Describe().c_str(),
              after.Describe().c_str());
}

class ChaosSlowlorisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ends of every idle connection live in this process for the in-process servers.
    ASSERT_GE(testing::RaiseDescriptorLimit(2 * count_ + 1024), 2 * count_ + 1024);
  }
  const int count_ = testing::ChaosScale(300, 5000);
};

TEST_F(ChaosSlowlorisTest, EdgeHttpListener) {
  auto edge = testing::StartTokenEdge(kToken, {.RequestTimeout = 2s});
  ASSERT_TRUE(edge) << edge.error().message();
  const std::string url = (*edge)->ServerURL();
  // A name without a tunnel: the edge's own 404 page.
  Slowloris("edge",
            {(*edge)->ListenAddress(), [&] { return Get(url + "/", "gone.localhost"); }, 404,
             getpid(), 2s},
            count_);
}

TEST_F(ChaosSlowlorisTest, StaticOrigin) {
  testing::ScopedTempDir dir;
  dir.WriteFile("index.html", "<p>hello</p>\n");
  auto origin =
      staticsite::prepareStaticOrigin(dir.path(), {}, {.HeaderReadTimeout = 2s, .IdleTimeout = 2s});
  ASSERT_TRUE(origin) << origin.error().message();
  const std::string addr = (*origin)->Addr;
  Slowloris("static origin",
            {addr, [&] { return Get("http://" + addr + "/", "localhost"); }, 200, getpid(), 2s},
            count_);
  EXPECT_TRUE(staticsite::Close(*origin));
}

// The inspector of a real `vantro http`, whose time-out is the HTTP server's default (5 s).
TEST_F(ChaosSlowlorisTest, Inspector) {
  auto edge = testing::StartTokenEdge(kToken);
  ASSERT_TRUE(edge) << edge.error().message();
  testing::ScopedTempDir home;
  testing::LocalService upstream;  // never asked: nothing goes through the tunnel
  testing::ChildProcess child({VANTRO_BINARY, "http", std::to_string(upstream.port()), "--server",
                               (*edge)->ServerURL(), "--inspector-addr", "127.0.0.1:0"},
                              testing::ClientProcessOptions(home.path(), kToken));
  ASSERT_TRUE(child.WaitForOutput(testing::Stream::Stdout, "Press Ctrl+C to stop.", 30s))
      << child.Stdout() << child.Stderr();
  const std::string addr = testing::InspectAddress(child.Stdout());
  ASSERT_FALSE(addr.empty()) << child.Stdout();
  Slowloris("inspector",
            {addr, [&] { return Get("http://" + addr + "/api/entries", "localhost"); }, 200,
             child.Pid(), 5s},
            count_);
}

}  // namespace
}  // namespace vantro
