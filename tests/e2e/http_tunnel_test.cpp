// HTTP tunnels end to end: the real vantro executable (and, for policies that have no flag, an
// in-process client) behind a development edge, a real Node.js web app as the upstream, and
// curl and the npm `ws` package as visitors.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/encoding.hpp"
#include "client/tunnel_client.hpp"
#include "edge/edge_server.hpp"
#include "net/http_fetch.hpp"
#include "protocol/binary_frames.hpp"
#include "support/client_env.hpp"
#include "support/http_tunnel_fixture.hpp"
#include "support/local_web_app.hpp"
#include "support/net_temp_dir.hpp"
#include "support/process.hpp"
#include "support/tcp_services.hpp"
#include "support/text_count.hpp"
#include "support/wait_until.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::InspectAddress;
using testing::InspectorJSON;
using testing::LocalWebApp;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::RunResult;
using testing::Stream;

constexpr const char* kToken = testing::kTunnelTestToken;

// Peak resident memory of a process, in KiB; 0 when unknown.
[[maybe_unused]] long PeakRSSKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

class HttpTunnelTest : public testing::HttpTunnelFixture {};

// Upstreams the command refuses, with their messages, before any network use.
TEST_F(HttpTunnelTest, RefusedUpstreamsEndTheCommandFirst) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x", "HTTP upstream must be a port, host:port, or origin URL"},
      {"0", "HTTP upstream port must be a number from 1 to 65535"},
      {"::1", "HTTP upstream must be a numeric port or host:port"},
      {"http://app/api", "HTTP upstream must be an origin URL without a path, query, or fragment"},
      {"http://app/?x=1", "HTTP upstream must be an origin URL without a query or fragment"},
      {"ftp://app", "HTTP upstream scheme must be http or https"},
      {"http://user:pw@app", "HTTP upstream must not include credentials"},
      {"http://app:", "HTTP upstream port cannot be empty"},
      {"  ", "HTTP upstream cannot be empty"},
  };
  ASSERT_EQ(cases.size(), 9u);
  auto options = Options();
  options.env.erase("VANTRO_TOKEN");  // refused even before the login is looked at
  options.unset_env.push_back("VANTRO_TOKEN");
  for (const auto& [input, message] : cases) {
    auto r = RunProcess({VANTRO_BINARY, "http", input, "--server", edge_->ServerURL()}, options);
    EXPECT_EQ(r.exit_code, 1) << input << "\n" << r.Describe();
    EXPECT_TRUE(r.err.ends_with("Error: " + message + "\n")) << input << "\n" << r.err;
  }
  auto r = RunProcess({VANTRO_BINARY, "http", "3000", "--server", edge_->ServerURL()}, options);
  EXPECT_TRUE(r.err.ends_with("Error: not logged in. Run 'vantro login' or 'vantro' to log in\n"))
      << r.err;
  EXPECT_EQ(edge_->ReceivedCount(protocol::MessageType::AuthRequest), 0u);
}

// Settings that no retry could fix end the command before it connects, with status 1.
TEST_F(HttpTunnelTest, HopelessSettingsEndTheCommandBeforeConnecting) {
  const std::string port = std::to_string(app_->port());
  const std::string bad_server = R"(invalid server URL: parse "http://[bad": missing ']' in host)";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"http", port, "--server", edge_->ServerURL(), "--host", "a/b"},
       "Host rewrite must be a valid hostname or IP authority"},
      {{"http", port, "--server", edge_->ServerURL(), "--host", "app:0"},
       "Host rewrite port must be a number from 1 to 65535"},
      {{"http", port, "--server", "http://[bad"}, bad_server},
      {{"tcp", port, "--server", "http://[bad"}, bad_server},
  };
  ASSERT_EQ(cases.size(), 4u);
  auto options = Options();
  options.timeout = 20s;  // would retry for ever
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VANTRO_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv, options);
    EXPECT_EQ(r.exit_code, 1) << c.message << "\n" << r.Describe();
    EXPECT_TRUE(r.err.ends_with("Error: " + c.message + "\n")) << r.err;
    EXPECT_EQ(r.out.find("Connecting..."), std::string::npos) << r.out;
  }
  EXPECT_EQ(edge_->ReceivedCount(protocol::MessageType::AuthRequest), 0u);
}

// Method, headers in order with repeats, Host, body framing and redirects as the upstream and
// the visitor see them.
TEST_F(HttpTunnelTest, ProxiesRequestsFaithfully) {
  auto child = StartTunnel(std::to_string(app_->port()));
  const std::string out = child->Stdout();
  EXPECT_NE(out.find("Your HTTP-mode tunnel is active!"), std::string::npos) << out;
  EXPECT_NE(out.find("  Local:     localhost:" + std::to_string(app_->port()) + "  (HTTP)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("  Host:"), std::string::npos) << "no rewrite for a bare port";
  const std::string host = PublicHost();
  ASSERT_FALSE(host.empty());

  auto r = Curl("/echo/path?q=1&q=2", {"-X", "PUT", "-H", "X-Multi: one", "-H", "X-Other: 2", "-H",
                                       "X-Multi: two", "--data-binary", "hello body"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto echo = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(echo.is_discarded()) << r.out;
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["url"], "/echo/path?q=1&q=2");
  EXPECT_EQ(echo["bodyLength"], 10);
  std::vector<std::string> multi;
  std::string seen_host;
  for (const auto& pair : echo["headers"]) {
    const std::string name = pair[0];
    if (name == "X-Multi" || name == "X-Other") multi.push_back(name + "=" + std::string(pair[1]));
    if (name == "Host") seen_host = pair[1];
    EXPECT_NE(name, "Content-Length") << "the visitor's length is never passed on";
  }
  // The lines of one name arrive in the visitor's order (HTTP parsers file a repeated name next
  // to its first line, so only the order within a name is kept).
  EXPECT_EQ(multi, (std::vector<std::string>{"X-Multi=one", "X-Multi=two", "X-Other=2"}));
  EXPECT_EQ(seen_host, host + ":" + std::to_string(edge_->Port()));

  // A redirect reaches the visitor as it came.
  r = Curl("/redirect", {"-i"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 302")) << r.out;
  EXPECT_NE(r.out.find("\r\nLocation: /echo?from=redirect\r\n"), std::string::npos) << r.out;

  // A HEAD and a status without a body.
  r = Curl("/status?code=204", {"-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(r.out, "204") << r.Describe();
  r = Curl("/", {"-I", "-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(r.out, "200") << r.Describe();
}

// 100 MB each way, streamed, and 64 MB to a visitor slower than the app: the client's memory
// stays far below the size of a body, and what waits for a slow visitor is bounded too.
TEST_F(HttpTunnelTest, StreamsLargeBodiesWithBoundedMemory) {
  auto child = StartTunnel(std::to_string(app_->port()));
  constexpr long kSize = 100'000'000;

  auto r = Curl("/bytes?n=" + std::to_string(kSize),
                {"-o", "/dev/null", "-w", "%{size_download} %{http_code}"});
  EXPECT_EQ(r.out, std::to_string(kSize) + " 200") << r.Describe();
  constexpr long kSlowSize = 64'000'000;
  r = Curl("/bytes?n=" + std::to_string(kSlowSize),
           {"--limit-rate", "40M", "-o", "/dev/null", "-w", "%{size_download} %{http_code}"});
  EXPECT_EQ(r.out, std::to_string(kSlowSize) + " 200") << r.Describe();

  const std::string upload = home_.path() + "/upload.bin";
  {
    std::ofstream file(upload, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 253);
    for (long left = kSize; left > 0; left -= static_cast<long>(block.size())) {
      file.write(block.data(), std::min<long>(left, static_cast<long>(block.size())));
    }
  }
  auto sha = RunProcess({"sha256sum", upload});
  ASSERT_EQ(sha.exit_code, 0);
  r = Curl("/upload",
           {"--data-binary", "@" + upload, "-H", "Content-Type: application/octet-stream"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto reply = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << r.out;
  EXPECT_EQ(reply["length"], kSize);
  EXPECT_EQ(reply["sha256"], sha.out.substr(0, 64));

  // Sanitizer builds keep shadow memory and a quarantine of freed blocks: no bound to check.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const long peak = PeakRSSKiB(child->Pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 32 * 1024) << "peak RSS " << peak << " KiB";
#endif
}

// Server-sent events reach the visitor as they are written: the app writes each next event only
// after the visitor has acknowledged the one before (through the tunnel as well), so an event
// held back anywhere on the way stalls the stream and fails the test.
TEST_F(HttpTunnelTest, ServerSentEventsArriveAsTheyAreWritten) {
  auto child = StartTunnel(std::to_string(app_->port()));
  const std::string host = PublicHost();
  ASSERT_FALSE(host.empty());
  testing::Visitor visitor("127.0.0.1:" + std::to_string(edge_->Port()));
  ASSERT_TRUE(visitor.connected());
  ASSERT_TRUE(visitor.Send("GET /events?key=sse&n=4 HTTP/1.1\r\nHost: " + host +
                           "\r\nAccept: text/event-stream\r\n\r\n"));
  std::string seen;
  for (int i = 1; i <= 4; ++i) {
    const std::string event = "data: event " + std::to_string(i) + "\n\n";
    seen += visitor.ReadUntil(event, 20000);
    ASSERT_NE(seen.find(event), std::string::npos) << "event " << i << " held back: " << seen;
    auto ack = Curl("/ack?key=sse&i=" + std::to_string(i));
    ASSERT_EQ(ack.out, "ok\n") << ack.Describe();
  }
  seen += visitor.ReadUntil("0\r\n\r\n", 20000);
  EXPECT_NE(seen.find("text/event-stream"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("0\r\n\r\n")) << seen;
}

// The upstream stops and comes back: 502 with the edge's offline page and one notice each way.
TEST_F(HttpTunnelTest, UpstreamDownAndBack) {
  const std::uint16_t port = app_->port();
  auto child = StartTunnel(std::to_string(port));
  auto r = Curl("/echo", {"-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(r.out, "200") << r.Describe();

  app_->Stop();
  for (int i = 0; i < 2; ++i) {
    r = Curl("/echo", {"-w", "\n%{http_code}"});
    EXPECT_TRUE(r.out.ends_with("\n502")) << r.Describe();
  }
  const std::string down = "is not responding. Visitors see a 502 Bad Gateway page.";
  EXPECT_TRUE(child->WaitForOutput(Stream::Stdout, down, 10s)) << child->Stdout();
  EXPECT_NE(child->Stderr().find("[HTTP-MODE] Upstream request failed: "), std::string::npos)
      << child->Stderr();

  app_ = std::make_unique<LocalWebApp>(port);
  ASSERT_TRUE(app_->ok()) << app_->output();
  r = Curl("/echo", {"-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(r.out, "200") << r.Describe();
  const std::string back = "is back. Tunnel is serving traffic again.";
  EXPECT_TRUE(child->WaitForOutput(Stream::Stdout, back, 10s)) << child->Stdout();
  const std::string out = child->Stdout();
  EXPECT_EQ(testing::Occurrences(out, down), 1u) << out;
  EXPECT_EQ(testing::Occurrences(out, back), 1u) << out;
}

// Basic auth and the Host rewrite, asked for on the command line, enforced by the edge.
TEST_F(HttpTunnelTest, BasicAuthAndHostRewrite) {
  auto child = StartTunnel(std::to_string(app_->port()),
                           {"--basic-auth", "alice:s3cret:x", "--host", "my-internal:8080"});
  const std::string out = child->Stdout();
  EXPECT_NE(out.find("  Auth:      basic / user=alice  (edge-enforced)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  Host:      my-internal:8080  (sent to local service)\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << "the password is never printed";

  auto r = Curl("/echo", {"-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(r.out, "401") << r.Describe();
  r = Curl("/echo", {"-u", "alice:wrong", "-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(r.out, "401") << r.Describe();
  r = Curl("/echo", {"-u", "alice:s3cret:x"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto echo = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(echo.is_discarded()) << r.out;
  std::string seen_host;
  for (const auto& pair : echo["headers"]) {
    if (pair[0] == "Host") seen_host = pair[1];
  }
  EXPECT_EQ(seen_host, "my-internal:8080");
}

// Allowed networks and the rate limit have no flag of their own: an in-process client asks
// for them, and the edge applies them to real visitors.
TEST_F(HttpTunnelTest, NetworkAndRateLimitPolicies) {
  config::ClientConfig cfg = config::DefaultClientConfig();
  cfg.ServerURL = edge_->ServerURL();
  cfg.SessionToken = kToken;
  cfg.PoolSize = 1;
  auto c = client::NewTunnelClient(cfg);
  ASSERT_TRUE(c->Connect());

  protocol::HTTPPolicy blocked;
  blocked.AllowCIDRs = {"10.0.0.0/8"};
  auto tunnel =
      c->CreateHTTPTunnelWithOptions(client::HTTPCreateOptions{.Upstream = app_->address(),
                                                               .Name = "",
                                                               .SubDomain = "",
                                                               .CustomDomain = "",
                                                               .HTTPPolicy = blocked});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  auto r = Curl("/echo", {"-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(r.out, "403") << r.Describe();
  ASSERT_TRUE(c->DestroyTunnel(tunnel->ID));
  ASSERT_TRUE(testing::WaitUntil([&] { return edge_->Tunnels().empty(); }, 10s));

  protocol::HTTPPolicy limited;
  limited.AllowCIDRs = {"127.0.0.1/32"};
  limited.RateLimitCount = 3;
  limited.RateLimitWindowS = 3600;
  tunnel = c->CreateHTTPTunnelWithOptions(client::HTTPCreateOptions{.Upstream = app_->address(),
                                                                    .Name = "",
                                                                    .SubDomain = "",
                                                                    .CustomDomain = "",
                                                                    .HTTPPolicy = limited});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  std::vector<std::string> codes;
  for (int i = 0; i < 5; ++i) {
    codes.push_back(Curl("/echo", {"-o", "/dev/null", "-w", "%{http_code}"}).out);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"200", "200", "200", "429", "429"}));
  c->Disconnect();
}

// A visitor's WebSocket goes through the HTTP tunnel to the app's echo, both ends npm `ws`.
TEST_F(HttpTunnelTest, WebSocketEchoThroughTheTunnel) {
  auto child = StartTunnel(std::to_string(app_->port()));
  const std::string host = PublicHost();
  ASSERT_FALSE(host.empty());
  const std::string url = "ws://127.0.0.1:" + std::to_string(edge_->Port()) + "/ws";
  auto r = RunProcess({"node", testing::PeersDir() + "/ws_echo_client.js", url, "6",
                       host + ":" + std::to_string(edge_->Port())});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "ok 6\n") << r.Describe();
  EXPECT_GE(edge_->ReceivedEvents(protocol::kEventConnectAck), 1u);

  ASSERT_TRUE(child->Signal(SIGINT));
  auto status = child->Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << child->Stderr();
}

// The inspector records what goes through the tunnel, and its page shows it in a real browser:
// the list, one request's headers and pretty-printed JSON body, a binary body as its size and
// bytes, and hostile text as text.
TEST_F(HttpTunnelTest, InspectorShowsRequestsInABrowser) {
  auto child = StartTunnel(std::to_string(app_->port()), {"--inspector-addr", "127.0.0.1:0"});
  const std::string out = child->Stdout();
  const std::string inspector = InspectAddress(out);
  ASSERT_TRUE(inspector.starts_with("127.0.0.1:")) << out;
  EXPECT_EQ(out.find("non-loopback"), std::string::npos) << out;

  const std::string hostile = "<img/src=x/onerror=window.__pwned=1>";
  auto r = Curl("/echo/json?x=1", {"-H", "Content-Type: application/json", "--data-binary",
                                   R"({"name":"vantro","items":[1,2]})"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  r = Curl("/echo/" + hostile, {"-o", "/dev/null", "--path-as-is"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  r = Curl("/echo/odd-method", {"-X", "X'Y&Z", "-o", "/dev/null"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Not UTF-8: the start of a PNG file, then Latin-1 text.
  const std::string binary =
      std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "caf\xe9 " + std::string(300, '\xff');
  const std::string upload = (std::filesystem::path(home_.path()) / "image.bin").string();
  std::ofstream(upload, std::ios::binary) << binary;
  r = Curl("/echo/binary", {"--data-binary", "@" + upload, "-o", "/dev/null"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();

  const std::string screenshots = std::string(VANTRO_TEST_OUTPUT_DIR) + "/inspector";
  std::filesystem::create_directories(screenshots);
  ProcessOptions o;
  o.timeout = 120s;
  auto browser = RunProcess(
      {"node", testing::PeersDir() + "/inspector_browser.js", "--url", "http://" + inspector + "/",
       "--select-path", "/echo/json", "--select-path", "/echo/binary", "--min-rows", "4",
       "--timeout-ms", "90000", "--screenshot", screenshots + "/inspector.png"},
      o);
  ASSERT_EQ(browser.exit_code, 0) << browser.Describe();
  auto page = nlohmann::json::parse(browser.out, nullptr, false);
  ASSERT_FALSE(page.is_discarded()) << browser.out;

  EXPECT_EQ(page["injected"], false) << browser.out;
  EXPECT_EQ(page["foreignElements"], 0) << browser.out;
  EXPECT_EQ(page["pageErrors"].size(), 0u) << browser.out;
  ASSERT_EQ(page["rows"].size(), 4u) << browser.out;
  // Newest first, every value shown as the visitor sent it.
  EXPECT_EQ(page["rows"][1]["method"], "X'Y&Z");
  EXPECT_EQ(page["rows"][2]["path"], "/echo/" + hostile);
  EXPECT_EQ(page["rows"][3]["method"], "POST");
  EXPECT_EQ(page["rows"][3]["statusText"], "200");

  ASSERT_EQ(page["details"].size(), 2u) << browser.out;
  const auto& detail = page["details"][0];
  EXPECT_EQ(detail["heading"], "POST /echo/json?x=1");
  bool json_type = false;
  for (const auto& pair : detail["requestHeaders"]) {
    json_type = json_type || (pair[0] == "Content-Type" && pair[1] == "application/json");
  }
  EXPECT_TRUE(json_type) << detail.dump();
  EXPECT_EQ(detail["requestBody"],
            "{\n  \"name\": \"vantro\",\n  \"items\": [\n    1,\n    2\n  ]\n}");
  EXPECT_NE(detail["responseBody"].get<std::string>().find("\"method\": \"POST\""),
            std::string::npos)
      << detail.dump();
  EXPECT_TRUE(std::filesystem::file_size(screenshots + "/inspector.png") > 0);

  // The binary body: its size, then its first 256 bytes as hexdump -C shows them.
  const std::string shown = page["details"][1]["requestBody"];
  EXPECT_TRUE(
      shown.starts_with("(binary body — 321 bytes)\n\n"
                        "00000000  89 50 4e 47 0d 0a 1a 0a  00 00 00 0d 49 48 44 52"
                        "  |.PNG........IHDR|\n"
                        "00000010  63 61 66 e9 20 ff ff ff  ff ff ff ff ff ff ff ff"
                        "  |caf. ...........|\n"))
      << shown;
  EXPECT_TRUE(shown.ends_with("\n… 65 more bytes")) << shown;
  EXPECT_TRUE(std::filesystem::file_size(screenshots + "/inspector-2.png") > 0);
}

// Bodies are captured up to 64 KiB; a wildcard address is announced with a warning.
TEST_F(HttpTunnelTest, InspectorCapturesBodiesUpToTheLimit) {
  auto child = StartTunnel(std::to_string(app_->port()), {"--inspector-addr", ":0"});
  const std::string out = child->Stdout();
  EXPECT_NE(out.find("Inspector bound to non-loopback :0; captured requests (including auth "
                     "headers) are readable from the network\n"),
            std::string::npos)
      << out;
  const std::string inspector = InspectAddress(out);
  ASSERT_TRUE(inspector.starts_with("[::]:") || inspector.starts_with("0.0.0.0:")) << out;
  const std::string local = "127.0.0.1" + inspector.substr(inspector.rfind(':'));

  const std::string body(100'000, 'b');
  const std::string upload = (std::filesystem::path(home_.path()) / "upload.bin").string();
  std::ofstream(upload, std::ios::binary) << body;
  auto r = Curl("/upload", {"--data-binary", "@" + upload});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.out.find("\"length\":100000"), std::string::npos) << r.out;

  auto list = InspectorJSON(local, "/api/entries");
  ASSERT_EQ(list["total"], 1) << list.dump();
  const auto& listed = list["entries"][0];
  EXPECT_FALSE(listed.contains("request_body"));
  EXPECT_EQ(listed["request_body_truncated"], true);
  auto entry = InspectorJSON(local, "/api/entries/" + listed["id"].dump());
  ASSERT_FALSE(entry.is_discarded());
  auto captured = base::Base64Decode(entry["request_body"].get<std::string>());
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->size(), 65'536u);
  EXPECT_EQ(entry["request_body_truncated"], true);
  EXPECT_EQ(entry["status"], 200);
  EXPECT_GT(entry["duration_micros"].get<std::int64_t>(), 0);
  EXPECT_FALSE(entry.contains("response_body_truncated"));
}

// A taken inspector port only disables the inspector; the tunnel serves as usual.
TEST_F(HttpTunnelTest, InspectorOnATakenPortIsDisabled) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto child = StartTunnel(std::to_string(app_->port()), {"--inspector-addr", address});
  const std::string out = child->Stdout();
  EXPECT_NE(out.find("Inspector disabled (inspector listen " + address + ": listen tcp " + address +
                     ": bind: address already in use)\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(InspectAddress(out), "") << out;
  auto r = Curl("/echo", {"-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(r.out, "200") << r.Describe();
}

}  // namespace
}  // namespace vantro
