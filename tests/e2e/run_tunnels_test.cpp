// `vantro run` end to end: the real executable keeping several HTTP tunnels up against the
// development edge, with real upstreams, a static directory, the shared inspector, an edge that
// goes away and comes back, the account's tunnel limit, and live reload of the file.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "edge/edge_server.hpp"
#include "net/http_fetch.hpp"
#include "support/client_env.hpp"
#include "support/http_test_server.hpp"
#include "support/net_temp_dir.hpp"
#include "support/net_test_servers.hpp"
#include "support/process.hpp"
#include "support/text_count.hpp"
#include "support/wait_until.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::Stream;

constexpr const char* kToken = "run-e2e-token";

// An upstream that answers every request with its own name.
std::unique_ptr<HttpTestServer> NamedUpstream(const std::string& name) {
  return std::make_unique<HttpTestServer>([name](const HttpTestRequest&) {
    HttpTestReply reply;
    reply.body = name;
    return reply;
  });
}

class RunTunnelsTest : public ::testing::Test {
 protected:
  void StartEdge(std::int64_t max_tunnels = 0, std::string listen = "127.0.0.1:0") {
    edge::EdgeOptions options;
    options.Listen = std::move(listen);
    options.Tokens.push_back(edge::TokenGrant{.Token = kToken, .MaxTunnels = max_tunnels});
    auto started = edge::EdgeServer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    edge_ = std::move(*started);
  }

  std::string WriteRunFile(const std::string& tunnels, const std::string& extra = "") {
    return dir_.WriteFile("tunnels.yaml", "version: 2\nserver: " + edge_->ServerURL() + "\n" +
                                              extra + "tunnels:\n" + tunnels);
  }

  std::unique_ptr<ChildProcess> StartRun(const std::string& file) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{VANTRO_BINARY, "run", file},
                                          testing::ClientProcessOptions(dir_.path(), kToken));
  }

  // Waits until the tunnel's active lines number `count`; its public host name from the last.
  std::string WaitActive(ChildProcess& run, const std::string& name, std::size_t count = 1) {
    const std::string mark = "[" + name + "] active https://";
    if (!run.WaitForOutput(
            Stream::Stdout,
            [&](std::string_view out) {
              return testing::Occurrences(std::string(out), mark) >= count;
            },
            20s)) {
      ADD_FAILURE() << name << " not active " << count << " time(s)\n"
                    << run.Stdout() << run.Stderr();
      return "";
    }
    const std::string out = run.Stdout();
    const auto at = out.rfind(mark) + mark.size();
    return out.substr(at, out.find(' ', at) - at);
  }

  // One visitor request through the edge to a public host name: status and body.
  std::pair<int, std::string> Visit(const std::string& host, const std::string& path = "/") {
    net::HTTPRequest request;
    request.URL = "http://127.0.0.1:" + std::to_string(edge_->Port()) + path;
    request.Headers = {{"Host", host}};
    request.Timeout = 10s;
    auto reply = net::PerformHTTP(request);
    if (!reply) return {0, reply.error().message()};
    return {reply->Status, reply->Body};
  }

  testing::ScopedTempDir dir_;
  std::unique_ptr<edge::EdgeServer> edge_;
};

// Three tunnels (two upstreams and a static directory) serve at once and share the inspector;
// one upstream going away is reported by its tunnel only; the edge going away and coming back
// brings every tunnel back; Ctrl+C destroys every tunnel at the edge.
TEST_F(RunTunnelsTest, ThreeTunnelsServeRecoverAndStopTogether) {
  StartEdge();
  auto one = NamedUpstream("one");
  auto two = NamedUpstream("two");
  std::filesystem::create_directory(dir_.path() + "/site");
  dir_.WriteFile("site/index.html", "static page");
  const std::uint16_t inspector_port = testing::ClosedLoopbackPort();
  const std::string file =
      WriteRunFile("  - name: one\n    upstream: " + std::to_string(one->port()) +
                       "\n"
                       "  - name: two\n    upstream: " +
                       two->origin() +
                       "\n"
                       "    pool_size: 2\n"
                       "  - name: docs\n    static:\n      root: " +
                       dir_.path() + "/site\n",
                   "inspector_addr: 127.0.0.1:" + std::to_string(inspector_port) + "\n");
  auto run = StartRun(file);
  std::map<std::string, std::string> hosts;
  for (const char* name : {"one", "two", "docs"}) hosts[name] = WaitActive(*run, name);
  EXPECT_NE(run->Stdout().find("-> " + two->origin() + " (pool 2)\n"), std::string::npos)
      << run->Stdout();

  EXPECT_EQ(Visit(hosts["one"]), std::make_pair(200, std::string("one")));
  EXPECT_EQ(Visit(hosts["two"]), std::make_pair(200, std::string("two")));
  EXPECT_EQ(Visit(hosts["docs"]), std::make_pair(200, std::string("static page")));

  // The one inspector holds every tunnel's requests under the tunnel's name.
  net::HTTPRequest entries;
  entries.URL = "http://127.0.0.1:" + std::to_string(inspector_port) + "/api/entries";
  entries.Headers = {{"Host", "localhost"}};
  std::multiset<std::string> names;
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto reply = net::PerformHTTP(entries);
    if (!reply || reply->Status != 200) return false;
    names.clear();
    const auto list = nlohmann::json::parse(reply->Body, nullptr, false);
    if (list.is_discarded()) return false;
    for (const auto& entry : list["entries"]) {
      if (entry.contains("tunnel_name")) names.insert(entry["tunnel_name"].get<std::string>());
    }
    return names.size() == 3;
  }));
  EXPECT_EQ(names, (std::multiset<std::string>{"docs", "one", "two"}));

  // Only the tunnel whose upstream stopped says so; its siblings keep serving.
  two.reset();
  EXPECT_EQ(Visit(hosts["two"]).first, 502);
  EXPECT_TRUE(run->WaitForOutput(
      Stream::Stdout, "[two] upstream is unavailable; sibling tunnels remain active\n", 20s))
      << run->Stdout();
  EXPECT_EQ(Visit(hosts["one"]), std::make_pair(200, std::string("one")));
  const std::string before_restart = run->Stdout();
  EXPECT_EQ(testing::Occurrences(before_restart, "upstream is unavailable"), 1u) << before_restart;

  // The edge goes away: every worker says so and comes back with it.
  const std::string listen = edge_->ListenAddress();
  edge_->Stop();
  for (const char* name : {"one", "two", "docs"}) {
    const std::string line =
        std::string("[") + name + "] interrupted: connection lost; retrying in 3s\n";
    EXPECT_TRUE(run->WaitForOutput(Stream::Stdout, line, 20s)) << run->Stdout();
  }
  edge_.reset();
  StartEdge(0, listen);
  for (const char* name : {"one", "two", "docs"}) hosts[name] = WaitActive(*run, name, 2);
  EXPECT_EQ(Visit(hosts["one"]), std::make_pair(200, std::string("one")));
  EXPECT_EQ(edge_->Tunnels().size(), 3u);

  // Ctrl+C: every tunnel destroyed at the edge, a clean exit, nothing more printed.
  ASSERT_TRUE(run->Signal(SIGINT));
  auto status = run->Wait(20s);
  ASSERT_TRUE(status) << run->Stdout();
  EXPECT_EQ(status->code, 0) << run->Stderr();
  EXPECT_TRUE(testing::WaitUntil([&] { return edge_->Tunnels().empty(); }, 5s));
  EXPECT_EQ(edge_->ReceivedCount(protocol::MessageType::TunnelDestroy), 3u);
  EXPECT_EQ(testing::Occurrences(run->Stdout(), "interrupted"), 3u) << run->Stdout();
  // The static origin went with the run.
  const std::string out = run->Stdout();
  const auto docs_line = out.rfind("[docs] active");
  const auto origin_at = out.find("-> 127.0.0.1:", docs_line) + 13;
  const int origin_port = std::stoi(out.substr(origin_at));
  net::HTTPRequest probe;
  probe.URL = "http://127.0.0.1:" + std::to_string(origin_port) + "/";
  probe.Timeout = 2s;
  EXPECT_FALSE(net::PerformHTTP(probe));
}

// The account allows fewer tunnels than the file asks for: the run fails before creating any,
// against the real vantro-edge program and its limit flag.
TEST_F(RunTunnelsTest, TunnelLimitFailsTheRunBeforeAnyTunnel) {
  ChildProcess edge(
      {VANTRO_EDGE_BINARY, "--listen", "127.0.0.1:0", "--token", kToken, "--max-tunnels", "2"});
  const std::regex listening(R"(vantro-edge listening on (127\.0\.0\.1:\d+))");
  ASSERT_TRUE(edge.WaitForOutput(
      Stream::Stdout,
      [&](std::string_view out) { return std::regex_search(std::string(out), listening); }, 10s))
      << edge.Stdout() << edge.Stderr();
  std::smatch m;
  const std::string edge_out = edge.Stdout();
  ASSERT_TRUE(std::regex_search(edge_out, m, listening));
  const std::string file = dir_.WriteFile(
      "limit.yaml", "version: 2\nserver: http://" + m[1].str() +
                        "\ntunnels:\n  - name: a\n    upstream: 3001\n  - name: b\n    upstream: "
                        "3002\n  - name: c\n    upstream: 3003\n");
  auto r = testing::RunProcess({VANTRO_BINARY, "run", file},
                               testing::ClientProcessOptions(dir_.path(), kToken));
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // The parser's report (with the usage), then the error once more.
  EXPECT_TRUE(r.err.starts_with(
      "Error: account allows 2 active tunnel(s), but configuration requires 3\nUsage:"))
      << r.err;
  EXPECT_TRUE(
      r.err.ends_with("Error: account allows 2 active tunnel(s), but configuration requires 3\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
}

// Saving the file reloads it: a request loop against an unchanged tunnel never fails, a changed
// upstream takes effect, a removed tunnel is destroyed at the edge, a new one starts, and an
// invalid edit (or SIGHUP on it) keeps everything as it was.
TEST_F(RunTunnelsTest, ReloadKeepsUnchangedTunnelsServing) {
  StartEdge();
  auto a = NamedUpstream("a");
  auto b = NamedUpstream("b");
  const std::string pa = std::to_string(a->port());
  const std::string pb = std::to_string(b->port());
  const std::string file = WriteRunFile("  - name: keep\n    upstream: " + pa +
                                        "\n  - name: change\n    upstream: " + pa +
                                        "\n  - name: gone\n    upstream: " + pb + "\n");
  auto run = StartRun(file);
  const std::string keep = WaitActive(*run, "keep");
  WaitActive(*run, "change");
  const std::string gone = WaitActive(*run, "gone");

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::string first_failure;
  std::thread visitor([&] {
    while (!stop) {
      auto [status, body] = Visit(keep);
      if (status == 200 && body == "a") {
        ++served;
      } else if (failed++ == 0) {
        first_failure = std::to_string(status) + " " + body;
      }
    }
  });

  WriteRunFile("  - name: keep\n    upstream: " + pa + "\n  - name: change\n    upstream: " + pb +
               "\n  - name: added\n    upstream: " + pb + "\n");
  EXPECT_TRUE(run->WaitForOutput(Stream::Stdout, "[gone] removed; tunnel stopped\n", 20s))
      << run->Stdout();
  EXPECT_TRUE(
      run->WaitForOutput(Stream::Stdout, "[change] settings changed; tunnel restarted\n", 20s))
      << run->Stdout();
  const std::string changed = WaitActive(*run, "change", 2);
  const std::string added = WaitActive(*run, "added");
  EXPECT_EQ(Visit(changed), std::make_pair(200, std::string("b")));
  EXPECT_EQ(Visit(added), std::make_pair(200, std::string("b")));
  EXPECT_TRUE(testing::WaitUntil([&] {
    for (const auto& t : edge_->Tunnels()) {
      if (t.SubDomain == gone) return false;
    }
    return true;
  }));
  EXPECT_NE(Visit(gone).first, 200);

  // A broken edit changes nothing, and says why; so does SIGHUP while the file is broken.
  dir_.WriteFile("tunnels.yaml", "version: 3\n");
  const std::string why = "Reload failed: ";
  EXPECT_TRUE(run->WaitForOutput(Stream::Stderr, why, 20s)) << run->Stderr();
  ASSERT_TRUE(run->Signal(SIGHUP));
  EXPECT_TRUE(run->WaitForOutput(
      Stream::Stderr,
      [&](std::string_view err) { return testing::Occurrences(std::string(err), why) >= 2; }, 20s))
      << run->Stderr();
  EXPECT_NE(run->Stderr().find("; the tunnels keep their settings\n"), std::string::npos);
  EXPECT_EQ(Visit(changed), std::make_pair(200, std::string("b")));

  EXPECT_TRUE(testing::WaitUntil([&] { return served > 20; }));
  stop = true;
  visitor.join();
  EXPECT_EQ(failed, 0) << first_failure;
  EXPECT_EQ(testing::Occurrences(run->Stdout(), "[keep] active"), 1u) << run->Stdout();

  ASSERT_TRUE(run->Signal(SIGTERM));
  auto status = run->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return edge_->Tunnels().empty(); }, 5s));
}

}  // namespace
}  // namespace vantro
