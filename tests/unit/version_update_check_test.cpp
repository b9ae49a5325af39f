// The update check: version comparison and one real request to a loopback "site".
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/endpoints.hpp"
#include "support/http_test_server.hpp"
#include "support/net_env_guard.hpp"
#include "version/build_info.hpp"
#include "version/update_check.hpp"

namespace vantro::version {
namespace {

using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;

// One leading v is dropped, then each of the first three dot-separated parts is read as its
// leading integer, with 0 where a part is missing or not numeric. The result is -1, 0 or 1.
TEST(CompareVersionsTest, ComparesTheFirstThreeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const std::vector<Case> cases = {
      {"2.9.15", "v2.10.0", -1},     // numeric, not textual
      {"2.9.15", "2.9.15-beta", 0},  // a part's leading number only
      {"2.9.15", "3", -1},           // missing parts are 0
      {"2.9.15", "2.9.15.1", 0},     // the fourth part is never looked at
      {"dev", "2.9.15", -1},         // not numeric: 0.0.0
      {"dev", "", 0},
      {"v1.2.3", "1.2.3", 0},
      {"1.10.0", "1.9.99", 1},
      {"vv1", "1", -1},    // only one leading v is dropped
      {"1. 5", "1.4", 1},  // blanks before a number are skipped
      {"+2.0", "2", 0},
      {"-1", "0", -1},
      {"1.x.3", "1.0.2", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result, so every case checks both directions.
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

// Proxy variables are cleared so the loopback test server is reached directly.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.Set(name, std::nullopt);
    }
  }
  testing::EnvGuard env_;
};

TEST_F(UpdateCheckTest, ReadsTheSiteReply) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<std::string> latest;  // nullopt: an error is expected
    bool update = false;
    std::string error = {};  // exact text, when known
  };
  // Only a 200 body is read, so a 404 carrying a version is still an error. A missing version
  // reads as empty and, being older than 2.9.15, reports no update.
  const std::vector<Case> cases = {
      {"newer", 200, R"({"version":"v2.10.0","commit":"abcdef12","build_date":"2030-01-01"})",
       "v2.10.0", true},
      {"same", 200, R"({"version":"2.9.15"})", "2.9.15", false},
      {"empty object", 200, "{}", "", false},
      {"unknown keys", 200, R"({"version":"3","notes":[1,2]})", "3", true},
      {"not found", 404, R"({"version":"9.9.9"})", std::nullopt, false,
       "version check failed: status 404"},
      {"server error", 500, "", std::nullopt, false, "version check failed: status 500"},
      {"not json", 200, "<html>", std::nullopt},
      {"wrong type", 200, R"({"version":3})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs its own server that answers every request with the case's status and body.
    HttpTestServer server([&c](const HttpTestRequest&) {
      return HttpTestReply{c.status, {{"Content-Type", "application/json"}}, c.body};
    });
    auto check = CheckForUpdate(server.origin(), "2.9.15");
    if (!c.latest) {
      ASSERT_FALSE(check);
      if (!c.error.empty()) {
        EXPECT_EQ(check.error().message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->CurrentVersion, "2.9.15");
    EXPECT_EQ(check->LatestVersion, *c.latest);
    EXPECT_EQ(check->UpdateAvailable, c.update);
    // The download link is built from the configured site origin, not from the origin that was
    // queried.
    EXPECT_EQ(check->DownloadURL, config::SiteOrigin() + "/download");
  }
}

TEST_F(UpdateCheckTest, AsksForExactlySlashVersionWithNoExtraHeaders) {
  HttpTestServer server([](const HttpTestRequest&) {
    return HttpTestReply{200, {}, R"({"version":"0.0.1"})"};
  });
  // Trailing slashes on the origin are trimmed, so the request target is exactly /version.
  auto check = CheckForUpdate(server.origin() + "///");
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->CurrentVersion, Version());  // the build's own by default
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/version");
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
}

TEST_F(UpdateCheckTest, TransportErrorIsReturnedUnchanged) {
  std::uint16_t port = 0;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The acceptor closes at the end of this scope, so nothing is listening on the port and
    // connecting fails.
    port = acceptor.local_endpoint().port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto check = CheckForUpdate(base, "2.9.15");
  ASSERT_FALSE(check);
  // The transport error passes through unprefixed, starting with Get and the full URL.
  EXPECT_TRUE(check.error().message().starts_with("Get \"" + base + "/version\": "))
      << check.error().message();
}

TEST(UpdateCheckJsonTest, UsesTheRecordKeys) {
  // The JSON keys are snake_case record names, written in field order.
  const nlohmann::ordered_json j =
      UpdateCheck{"2.9.15", "v2.10.0", true, "https://example.test/download"};
  EXPECT_EQ(j.dump(),
            R"({"current_version":"2.9.15","latest_version":"v2.10.0","update_available":true,)"
            R"("download_url":"https://example.test/download"})");
}

}  // namespace
}  // namespace vantro::version
