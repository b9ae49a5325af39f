// The /metrics endpoints of vantro and of the edge with real traffic: the vantro executable
// behind an in-process edge, a real local service, and visitors on loopback. The counters must
// move by exactly what went through, and promtool must accept both expositions.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "edge/edge_server.hpp"
#include "support/client_env.hpp"
#include "support/http_test_server.hpp"
#include "support/http_tunnel_fixture.hpp"
#include "support/metrics_scrape.hpp"
#include "support/net_temp_dir.hpp"
#include "support/process.hpp"
#include "support/tcp_services.hpp"
#include "support/wait_until.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::MetricValue;
using testing::ScrapeMetrics;
using testing::Stream;

constexpr const char* kToken = "e2e-token";

// The address in the client's "Metrics:" line; "" when there is none.
std::string MetricsAddress(const std::string& out) {
  return testing::BannerAddress(out, "  Metrics:   http://", "/metrics\n");
}

// Waits until the scraped value of `series` is `want`; the last value seen otherwise.
double WaitForValue(const std::string& address, const std::string& series, double want) {
  std::optional<double> seen;
  testing::WaitUntil(
      [&] {
        seen = MetricValue(ScrapeMetrics(address), series);
        return seen == want;
      },
      15s);
  return seen.value_or(-1);
}

// The client's default pool.
constexpr double kSlots = 4;

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    edge::EdgeOptions options;
    options.Tokens.push_back(edge::TokenGrant{.Token = kToken});
    options.MetricsAddr = "127.0.0.1:0";
    auto started = edge::EdgeServer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    edge_ = std::move(*started);
    ASSERT_FALSE(edge_->MetricsAddress().empty());
  }

  // Starts vantro with `args` and metrics on a free loopback port; waits for its banner.
  std::unique_ptr<ChildProcess> StartClient(std::vector<std::string> args) {
    std::vector<std::string> argv = {VANTRO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--server", edge_->ServerURL(), "--metrics-addr", "127.0.0.1:0"});
    auto child =
        std::make_unique<ChildProcess>(argv, testing::ClientProcessOptions(home_.path(), kToken));
    EXPECT_TRUE(child->WaitForOutput(Stream::Stdout, "Press Ctrl+C to stop.", 20s))
        << child->Stdout() << child->Stderr();
    return child;
  }

  // curl as a visitor of the only tunnel's public name, resolved to the edge.
  testing::RunResult Curl(const std::string& path, std::vector<std::string> args = {}) const {
    const auto tunnels = edge_->Tunnels();
    const std::string host = tunnels.empty() ? "none" : tunnels.front().SubDomain;
    const std::string port = std::to_string(edge_->Port());
    std::vector<std::string> argv = {"curl", "-sS",       "--noproxy",
                                     "*",    "--resolve", host + ":" + port + ":127.0.0.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://" + host + ":" + port + path);
    return testing::RunProcess(argv);
  }

  void ExpectPromtoolAccepts(const std::string& text) {
    if (testing::PromtoolPath().empty()) {
      GTEST_SKIP() << "promtool is not installed (Debian package prometheus): exposition "
                      "not checked";
    }
    EXPECT_EQ(testing::PromtoolProblems(text), "") << text;
  }

  testing::ScopedTempDir home_;
  std::unique_ptr<edge::EdgeServer> edge_;
};

TEST_F(MetricsTest, TcpTunnelCountsBytesAndConnections) {
  testing::LocalService local;
  auto child = StartClient({"tcp", local.address(), "--name", "db"});
  const std::string client = MetricsAddress(child->Stdout());
  ASSERT_FALSE(client.empty()) << child->Stdout();
  EXPECT_EQ(WaitForValue(client, R"(vantro_client_slots_up{tunnel="db"})", kSlots), kSlots);
  EXPECT_EQ(
      WaitForValue(edge_->MetricsAddress(), R"(vantro_edge_slots{state="authenticated"})", kSlots),
      kSlots);
  const auto tunnels = edge_->Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);

  // "echo\n" asks the service to echo what follows: 5 + 3000 bytes in, 3000 back.
  const std::string payload(3000, 'x');
  {
    testing::Visitor visitor(tunnels.front().RemoteAddr);
    ASSERT_TRUE(visitor.connected());
    ASSERT_TRUE(visitor.Send("echo\n" + payload));
    EXPECT_EQ(visitor.Read(payload.size()), payload);
  }
  EXPECT_EQ(WaitForValue(client, R"(vantro_client_connections_closed_total{tunnel="db"})", 1), 1);
  const std::string text = ScrapeMetrics(client);
  EXPECT_EQ(MetricValue(text, R"(vantro_client_bytes_total{tunnel="db",direction="in"})"), 3005);
  EXPECT_EQ(MetricValue(text, R"(vantro_client_bytes_total{tunnel="db",direction="out"})"), 3000);
  EXPECT_EQ(MetricValue(text, R"(vantro_client_connections_opened_total{tunnel="db"})"), 1);
  EXPECT_EQ(MetricValue(text, R"(vantro_client_connections_active{tunnel="db"})"), 0);
  EXPECT_EQ(MetricValue(text, R"(vantro_client_auth_failures_total{tunnel="db"})"), 0);
  EXPECT_EQ(MetricValue(text, R"(vantro_client_slot_reconnects_total{tunnel="db"})"), 0);

  const std::string edge_text = ScrapeMetrics(edge_->MetricsAddress());
  EXPECT_EQ(MetricValue(edge_text, "vantro_edge_visitor_connections_total"), 1) << edge_text;
  EXPECT_EQ(MetricValue(edge_text, R"(vantro_edge_tunnels{protocol="tcp"})"), 1);
  EXPECT_EQ(MetricValue(edge_text, "vantro_edge_clients"), 1);
  EXPECT_EQ(MetricValue(edge_text, R"(vantro_edge_visitor_connections_active)"), 0);

  ASSERT_TRUE(child->Signal(SIGINT));
  ASSERT_TRUE(child->Wait(15s));
  ExpectPromtoolAccepts(text);
  ExpectPromtoolAccepts(edge_text);
}

TEST_F(MetricsTest, HttpTunnelCountsRequestsByStatusClass) {
  testing::HttpTestServer upstream([](const testing::HttpTestRequest& request) {
    testing::HttpTestReply reply;
    reply.body = "hello";
    if (request.target == "/missing") {
      reply.status = 404;
      reply.body = "nope";
    } else if (request.target == "/down") {
      reply.status = 503;
      reply.body = "down";
    }
    return reply;
  });
  auto child = StartClient({"http", upstream.origin(), "--name", "web"});
  const std::string client = MetricsAddress(child->Stdout());
  ASSERT_FALSE(client.empty()) << child->Stdout();
  ASSERT_EQ(edge_->Tunnels().size(), 1u);
  const auto curl = [&](const std::string& path, std::vector<std::string> args = {}) {
    return Curl(path, std::move(args)).out;
  };
  EXPECT_EQ(curl("/"), "hello");
  EXPECT_EQ(curl("/a"), "hello");
  EXPECT_EQ(curl("/post", {"--data-binary", std::string(100, 'p')}), "hello");
  EXPECT_EQ(curl("/missing"), "nope");
  EXPECT_EQ(curl("/down"), "down");

  // Every request has been answered by now, but the client counts each one just after its
  // answer has left: all five show up within the wait.
  const auto count = [](const std::string& text, const std::string& status_class) {
    return MetricValue(
        text, R"(vantro_client_http_requests_total{tunnel="web",class=")" + status_class + "\"}");
  };
  std::string text;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        text = ScrapeMetrics(client);
        return count(text, "2xx") == 3 && count(text, "4xx") == 1 && count(text, "5xx") == 1;
      },
      15s))
      << text;
  EXPECT_EQ(count(text, "1xx"), 0);
  EXPECT_EQ(count(text, "3xx"), 0);
  const std::string series = R"(vantro_client_upstream_response_seconds_count{tunnel="web"})";
  EXPECT_EQ(MetricValue(text, series), 5);
  EXPECT_EQ(MetricValue(text, R"(vantro_client_bytes_total{tunnel="web",direction="in"})"), 100);
  // Three "hello", one "nope", one "down".
  EXPECT_EQ(MetricValue(text, R"(vantro_client_bytes_total{tunnel="web",direction="out"})"), 23);
  EXPECT_EQ(
      MetricValue(text, R"(vantro_client_upstream_failures_total{tunnel="web",kind="other"})"), 0);

  const std::string edge_text = ScrapeMetrics(edge_->MetricsAddress());
  EXPECT_EQ(MetricValue(edge_text, "vantro_edge_visitor_requests_total"), 5) << edge_text;
  EXPECT_EQ(MetricValue(edge_text, R"(vantro_edge_tunnels{protocol="http"})"), 1);
  EXPECT_EQ(MetricValue(edge_text, R"(vantro_edge_policy_refusals_total{reason="auth"})"), 0);

  ASSERT_TRUE(child->Signal(SIGINT));
  ASSERT_TRUE(child->Wait(15s));
  ExpectPromtoolAccepts(text);
  ExpectPromtoolAccepts(edge_text);
}

// A request the upstream refuses is counted by its cause, and as a 5xx answer.
TEST_F(MetricsTest, RefusedUpstreamIsCountedByKind) {
  auto upstream = std::make_unique<testing::HttpTestServer>(
      [](const testing::HttpTestRequest&) { return testing::HttpTestReply{}; });
  auto child = StartClient({"http", std::to_string(upstream->port())});
  const std::string client = MetricsAddress(child->Stdout());
  ASSERT_FALSE(client.empty()) << child->Stdout();
  upstream.reset();  // its port now refuses connections
  ASSERT_EQ(edge_->Tunnels().size(), 1u);
  auto r = Curl("/", {"-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(r.out, "502");
  // No --name: the series carry no tunnel label.
  EXPECT_EQ(WaitForValue(client, R"(vantro_client_http_requests_total{class="5xx"})", 1), 1);
  const std::string text = ScrapeMetrics(client);
  EXPECT_EQ(MetricValue(text, R"(vantro_client_upstream_failures_total{kind="refused"})"), 1)
      << text;
  EXPECT_EQ(MetricValue(text, "vantro_client_upstream_response_seconds_count"), 0);
  ASSERT_TRUE(child->Signal(SIGINT));
  ASSERT_TRUE(child->Wait(15s));
}

// Under `run` the flag serves every tunnel of the command, each under its name.
TEST_F(MetricsTest, RunLabelsEachTunnel) {
  testing::HttpTestServer upstream(
      [](const testing::HttpTestRequest&) { return testing::HttpTestReply{}; });
  const auto run_file = [&](const std::string& name, const std::string& extra) {
    const std::string port = std::to_string(upstream.port());
    return home_.WriteFile(name, "version: 2\nserver: " + edge_->ServerURL() + "\n" + extra +
                                     "tunnels:\n  - name: api\n    upstream: " + port +
                                     "\n  - name: www\n    upstream: " + port + "\n");
  };
  // Port 0 is refused in the file, as for inspector_addr; the flag may name it.
  auto refused = testing::RunProcess(
      {VANTRO_BINARY, "run", "--check", run_file("bad.yaml", "metrics_addr: 127.0.0.1:0\n")},
      testing::ClientProcessOptions(home_.path(), kToken));
  EXPECT_EQ(refused.exit_code, 1) << refused.Describe();
  EXPECT_NE(refused.err.find("metrics_addr: port must be a number from 1 to 65535"),
            std::string::npos)
      << refused.err;
  const std::string file = run_file("tunnels.yaml", "");

  ChildProcess run({VANTRO_BINARY, "run", "--metrics-addr", "127.0.0.1:0", file},
                   testing::ClientProcessOptions(home_.path(), kToken));
  ASSERT_TRUE(run.WaitForOutput(Stream::Stdout, "/metrics\n", 20s)) << run.Stdout() << run.Stderr();
  const std::string out = run.Stdout();
  const std::string mark = "Metrics: http://";
  const auto at = out.find(mark);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string address =
      out.substr(at + mark.size(), out.find("/metrics\n", at) - at - mark.size());
  // One slot per tunnel under run.
  EXPECT_EQ(WaitForValue(address, R"(vantro_client_slots_up{tunnel="api"})", 1), 1);
  EXPECT_EQ(WaitForValue(address, R"(vantro_client_slots_up{tunnel="www"})", 1), 1);
  EXPECT_EQ(WaitForValue(edge_->MetricsAddress(), "vantro_edge_clients", 2), 2);
  ASSERT_TRUE(run.Signal(SIGINT));
  ASSERT_TRUE(run.Wait(15s));
}

}  // namespace
}  // namespace vantro
