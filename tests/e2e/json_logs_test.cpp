// --log-format json: a whole tunnel session (connect, the edge lost, reconnect, stop) writes
// nothing but JSON objects on standard error, while the banner on standard output stays as it is.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>

#include "edge/edge_server.hpp"
#include "net/http_fetch.hpp"
#include "support/client_env.hpp"
#include "support/http_test_server.hpp"
#include "support/net_temp_dir.hpp"
#include "support/process.hpp"
#include "support/text_count.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using testing::Stream;

constexpr const char* kToken = "json-logs-token";

std::unique_ptr<edge::EdgeServer> StartEdge(const std::string& listen) {
  edge::EdgeOptions options;
  options.Listen = listen;
  options.Tokens.push_back(edge::TokenGrant{.Token = kToken});
  auto started = edge::EdgeServer::Start(std::move(options));
  EXPECT_TRUE(started) << started.error().message();
  return started ? std::move(*started) : nullptr;
}

TEST(JSONLogsTest, ATunnelSessionLogsOnlyJSONObjects) {
  // Runs the same session twice: once with --log-format json on the command line, once with
  // VANTRO_LOG_FORMAT=json in the environment. Both must give only JSON on standard error.
  for (const bool by_flag : {true, false}) {
    SCOPED_TRACE(by_flag ? "flag" : "environment");
    auto edge = StartEdge("127.0.0.1:0");
    ASSERT_TRUE(edge);
    testing::ScopedTempDir home;
    auto options = testing::ClientProcessOptions(home.path(), kToken);
    auto upstream = std::make_unique<testing::HttpTestServer>(
        [](const testing::HttpTestRequest&) { return testing::HttpTestReply(); });
    std::vector<std::string> argv = {VANTRO_BINARY, "http", std::to_string(upstream->port()),
                                     "--server", edge->ServerURL()};
    if (by_flag) {
      argv.insert(argv.end(), {"--log-format", "json"});
    } else {
      options.env["VANTRO_LOG_FORMAT"] = "json";
    }
    testing::ChildProcess client(argv, options);
    const std::string banner = "Press Ctrl+C to stop.";
    ASSERT_TRUE(client.WaitForOutput(Stream::Stdout, banner, 20s)) << client.Stderr();

    // A visitor while the local service is gone: the failed upstream request is logged.
    upstream.reset();
    // The visitor reaches the edge with the tunnel's subdomain as Host. The upstream is already
    // gone, so the answer is 502 and the client logs a failed upstream request.
    net::HTTPRequest visit;
    visit.URL = edge->ServerURL() + "/";
    visit.Headers = {{"Host", edge->Tunnels().at(0).SubDomain}};
    auto reply = net::PerformHTTP(visit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 502);

    // The bound address is kept before the edge is destroyed, so the new edge listens on the same
    // port the client keeps retrying.
    const std::string listen = edge->ListenAddress();
    edge.reset();  // the session is lost
    edge = StartEdge(listen);
    ASSERT_TRUE(edge);
    // The banner is printed once per established session, so a second copy on standard output
    // means the client reconnected to the new edge.
    ASSERT_TRUE(client.WaitForOutput(
        Stream::Stdout,
        [&](std::string_view out) { return testing::Occurrences(std::string(out), banner) == 2; },
        30s))
        << client.Stdout() << client.Stderr();
    ASSERT_TRUE(client.Signal(SIGINT));
    auto status = client.Wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);

    const std::string err = client.Stderr();
    std::size_t lines = 0;
    // Every line of standard error must end in '\n' and parse as an object with string time, level
    // and msg. Parsing with exceptions off turns bad text into a discarded value, which fails
    // is_object.
    for (std::size_t start = 0; start < err.size();) {
      const auto end = err.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "unterminated line in " << err;
      const std::string line = err.substr(start, end - start);
      start = end + 1;
      ++lines;
      const auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object()) << line;
      for (const char* key : {"time", "level", "msg"}) {
        EXPECT_TRUE(j.contains(key) && j[key].is_string()) << key << " in " << line;
      }
    }
    // This record only shows up if the HTTP mode logged something, such as the refused upstream
    // above.
    EXPECT_NE(err.find("\"component\":\"HTTP-MODE\""), std::string::npos) << err;
    // Without this, an empty standard error would pass the loop above with nothing checked.
    EXPECT_GT(lines, 0u);
    EXPECT_NE(client.Stdout().find("Your HTTP-mode tunnel is active!"), std::string::npos);
  }
}

// An unknown value is refused before any tunnel starts: exit code 1 and an error that quotes the
// value.
TEST(JSONLogsTest, AnUnknownFormatIsRefused) {
  testing::ScopedTempDir home;
  auto r = testing::RunProcess({VANTRO_BINARY, "http", "3000", "--log-format", "xml"},
                               testing::ClientProcessOptions(home.path(), kToken));
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(r.err.starts_with("Error: log format must be text or json, not \"xml\"\n")) << r.err;
}

}  // namespace
}  // namespace vantro
