// The /metrics endpoint: the inspector's Host guard, its one path, and loopback unless a host is
// named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/prometheus_text.hpp"
#include "config/metrics_addr.hpp"
#include "net/http_server.hpp"
#include "net/metrics_endpoint.hpp"
#include "support/metrics_scrape.hpp"

namespace vantro::net {
namespace {

std::string HeaderOf(const HTTPServerResponse& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return "";
}

TEST(MetricsEndpointTest, ServesOnePathToLocalHostsOnly) {
  MetricsEndpoint endpoint([] { return std::string("x_total 1\n"); });
  struct Case {
    std::string host;
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"localhost:9100", "/metrics", 200},
      {"LOCALHOST", "/metrics?x=1", 200},
      {"127.0.0.1:9100", "/metrics", 200},
      {"[::1]:9100", "/metrics", 200},
      {"[fe80::1%eth0]:9100", "/metrics", 200},
      {"evil.example:9100", "/metrics", 403},
      {"localhost.evil.example", "/metrics", 403},
      {"", "/metrics", 403},
      {"localhost:9100", "/", 404},
      {"localhost:9100", "/metrics/", 404},
  };
  ASSERT_EQ(cases.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.target);
    const auto reply = endpoint.handle(
        HTTPServerRequest{.method = "GET", .target = c.target, .host = c.host, .headers = {}});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "x_total 1\n");
      EXPECT_EQ(HeaderOf(reply, "Content-Type"), base::kPrometheusContentType);
    }
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "metrics: host not allowed\n");
    }
  }
}

TEST(MetricsEndpointTest, AnEmptyHostListensOnLoopback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {":9100", "127.0.0.1:9100"}, {"0.0.0.0:9100", "0.0.0.0:9100"},
      {"[::]:9100", "[::]:9100"},  {"localhost:9100", "localhost:9100"},
      {"no port", "no port"},
  };
  for (const auto& [given, used] : cases) {
    EXPECT_EQ(config::MetricsListenAddress(given), used) << given;
  }
  EXPECT_TRUE(config::IsLoopbackMetricsAddr(":9100"));
  EXPECT_FALSE(config::IsLoopbackMetricsAddr("0.0.0.0:9100"));

  MetricsEndpoint endpoint([] { return std::string("# HELP up Up.\n# TYPE up gauge\nup 1\n"); });
  auto bound = endpoint.Serve(":0");
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_TRUE(bound->starts_with("127.0.0.1:")) << *bound;
  EXPECT_EQ(testing::ScrapeMetrics(*bound), "# HELP up Up.\n# TYPE up gauge\nup 1\n");
  endpoint.Close();
  EXPECT_EQ(testing::ScrapeMetrics(*bound), "");
}

TEST(MetricsEndpointTest, ABusyAddressFailsWithItsName) {
  MetricsEndpoint first([] { return std::string(); });
  auto bound = first.Serve("127.0.0.1:0");
  ASSERT_TRUE(bound) << bound.error().message();
  MetricsEndpoint second([] { return std::string(); });
  auto again = second.Serve(*bound);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("metrics listen " + *bound + ": "))
      << again.error().message();
}

}  // namespace
}  // namespace vantro::net
