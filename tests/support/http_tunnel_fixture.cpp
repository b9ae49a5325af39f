/*
 * Helpers for HTTP tunnel end-to-end tests. SetUp starts an in-process edge server that accepts
 * kTunnelTestToken, plus a local web app. StartTunnel runs the vantro binary's http command
 * against that edge and waits for its ready line. Curl then reaches the tunnel through the public
 * host the edge reports, pinned to 127.0.0.1. The banner helpers pull addresses out of the
 * client's printed output, and InspectorJSON reads JSON from the local inspector.
 */
#include "support/http_tunnel_fixture.hpp"

#include "net/http_fetch.hpp"
#include "support/client_env.hpp"

namespace vantro::testing {

using namespace std::chrono_literals;

// Returns the text between the first mark and the next end after it, or "" when mark is absent. If
// end is missing, the length is huge and substr takes the rest. Example: mark "A:" and end " B" in
// "A:x:1 B" give "x:1".
std::string BannerAddress(const std::string& out, const std::string& mark, const std::string& end) {
  const auto at = out.find(mark);
  if (at == std::string::npos) return "";
  const auto start = at + mark.size();
  return out.substr(start, out.find(end, start) - start);
}

std::string InspectAddress(const std::string& out) {
  return BannerAddress(out, "  Inspect:   http://", "  (local request inspector)");
}

nlohmann::json InspectorJSON(const std::string& address, const std::string& path) {
  net::HTTPRequest request;
  request.URL = "http://" + address + path;
  request.Headers = {{"Host", "localhost"}};
  request.Timeout = std::chrono::seconds(10);
  auto reply = net::PerformHTTP(request);
  // A discarded value for a failed request, a non-200 status or a body that is not JSON, so
  // callers test is_discarded().
  if (!reply || reply->Status != 200) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(reply->Body, nullptr, false);
}

void HttpTunnelFixture::SetUp() {
  edge::EdgeOptions options;
  options.Tokens.push_back(edge::TokenGrant{.Token = kTunnelTestToken});
  auto started = edge::EdgeServer::Start(std::move(options));
  // On failure, ASSERT_TRUE returns from SetUp, leaving edge_ or app_ unset.
  ASSERT_TRUE(started) << started.error().message();
  edge_ = std::move(*started);
  app_ = std::make_unique<LocalWebApp>();
  ASSERT_TRUE(app_->ok()) << app_->output();
}

ProcessOptions HttpTunnelFixture::Options() const {
  return ClientProcessOptions(home_.path(), kTunnelTestToken);
}

std::unique_ptr<ChildProcess> HttpTunnelFixture::StartTunnel(const std::string& upstream,
                                                             std::vector<std::string> extra) {
  std::vector<std::string> argv = {VANTRO_BINARY, "http", upstream, "--server", edge_->ServerURL()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = std::make_unique<ChildProcess>(argv, Options());
  // EXPECT, not ASSERT: a tunnel that never printed the line is still returned, and its output
  // goes into the failure message.
  EXPECT_TRUE(child->WaitForOutput(Stream::Stdout, "Press Ctrl+C to stop.", 20s))
      << child->Stdout() << child->Stderr();
  return child;
}

std::string HttpTunnelFixture::PublicHost() const {
  auto tunnels = edge_->Tunnels();
  // The first tunnel the edge lists; with none, Curl builds a URL with an empty host.
  return tunnels.empty() ? "" : tunnels.front().SubDomain;
}

RunResult HttpTunnelFixture::Curl(const std::string& path, std::vector<std::string> args) const {
  const std::string host = PublicHost();
  const std::string port = std::to_string(edge_->Port());
  std::vector<std::string> argv = {"curl", "-sS",       "--noproxy",
                                   "*",    "--resolve", host + ":" + port + ":127.0.0.1"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("http://" + host + ":" + port + path);
  ProcessOptions o;
  o.timeout = 120s;
  return RunProcess(argv, o);
}

}  // namespace vantro::testing
