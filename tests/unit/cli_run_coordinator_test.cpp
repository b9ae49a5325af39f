// The run command's coordinator and workers over substitute clients, origins and inspector: the
// retry sequences without real waits, what ends an attempt, the clean-up order, preparation,
// the preflight's limit check and live reload.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.hpp"
#include "base/encoding.hpp"
#include "cli/run_coordinator.hpp"
#include "cli/run_worker.hpp"
#include "support/net_env_guard.hpp"
#include "support/wait_until.hpp"

// The tables name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vantro::cli {
namespace {

using namespace std::chrono_literals;

// What the substitute clients do, and what happened to them, for one test.
struct Script {
  // This guards connects, log and clients, which the coordinator's worker threads and the test
  // thread touch at the same time.
  std::mutex mu;
  // Attempts to connect so far, over every client; the function decides each one's outcome.
  int connects = 0;
  // The attempt number counts from 1 across every client, the preflight's included. A rule such as
  // attempt == 1 therefore means only the very first connect in the whole test.
  std::function<Status(int attempt)> connect = [](int) { return Ok(); };
  std::function<Result<client::ClientTunnel>(const client::HTTPCreateOptions&)> create =
      [](const client::HTTPCreateOptions& o) {
        return client::ClientTunnel{.ID = "id-" + o.Name, .SubDomain = o.Name + ".example.test"};
      };
  // Called where the client would start watching the local service: the moment the tunnel
  // is active. Fires the client's callbacks or cancels, as the test needs.
  std::function<void(const runClientCallbacks&)> whenActive;
  // This is returned as the account's tunnel limit; the preflight test shows that 0 is not treated
  // as a cap.
  std::int64_t limit = 0;
  // When set, every destroy is logged and then fails with "edge gone".
  bool destroyFails = false;
  std::vector<std::string> log;
  std::map<std::string, int> clients;  // tunnel name ("" for the preflight) → clients made

  void Log(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
  // operator[] makes a 0 entry for a name never seen, so a tunnel whose client was never made
  // reads as 0.
  int Clients(const std::string& name) {
    std::lock_guard lock(mu);
    return clients[name];
  }
};

// Each call is logged with its tunnel's name in front, so tests can compare the exact order of
// connects, creates, destroys and disconnects.
class FakeClient final : public runClient {
 public:
  FakeClient(Script& script, std::string name, std::int64_t pool)
      : script_(script), name_(std::move(name)), pool_(pool) {}
  // The attempt number is taken under the lock, but script_.connect runs after the lock is
  // released. The scripted outcome can therefore take the same mutex without deadlocking.
  Status Connect(std::shared_ptr<base::Context>) override {
    int attempt;
    {
      std::lock_guard lock(script_.mu);
      attempt = ++script_.connects;
    }
    script_.Log(name_ + ": connect (pool " + std::to_string(pool_) + ")");
    return script_.connect(attempt);
  }
  Result<client::ClientTunnel> CreateHTTPTunnel(const client::HTTPCreateOptions& o) override {
    // The log shows whether a policy was sent and, if so, its host rewrite, so a tunnel with no
    // settings reads "no policy".
    std::string policy = o.HTTPPolicy ? " host=" + o.HTTPPolicy->HostRewrite : " no policy";
    script_.Log(name_ + ": create " + o.Upstream + policy);
    return script_.create(o);
  }
  Status DestroyTunnel(const std::string& id) override {
    script_.Log(name_ + ": destroy " + id);
    if (script_.destroyFails) return Fail("edge gone");
    return Ok();
  }
  Status Disconnect() override {
    script_.Log(name_ + ": disconnect");
    return Ok();
  }
  void SetCallbacks(runClientCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
  void SetInspector(const std::shared_ptr<runInspector>&) override {}
  // This fires whenActive synchronously with the callbacks stored by SetCallbacks. Those must be
  // set before monitoring starts; otherwise the test fires empty callbacks.
  void StartMonitorLocalPort(const std::string& address) override {
    script_.Log(name_ + ": monitor " + address);
    if (script_.whenActive) script_.whenActive(callbacks_);
  }
  std::int64_t TunnelLimit() override { return script_.limit; }

 private:
  Script& script_;
  std::string name_;
  std::int64_t pool_;
  runClientCallbacks callbacks_;
};

// A static origin that only reports a loopback address on the port Harness gave it, and logs when
// it is closed.
class FakeOrigin final : public runStaticOrigin {
 public:
  FakeOrigin(Script& script, std::string root, int port)
      : script_(script), root_(std::move(root)), port_(port) {}
  Status Close() override {
    script_.Log("close origin " + root_);
    return Ok();
  }
  std::string LocalAddr() override { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Script& script_;
  std::string root_;
  int port_;
};

class FakeInspector final : public runInspector {
 public:
  explicit FakeInspector(Script& script) : script_(script) {}
  Status Close() override {
    script_.Log("close inspector");
    return Ok();
  }
  Result<std::string> Serve(const std::string& address) override {
    if (address == "127.0.0.1:1") return Fail("inspector listen 127.0.0.1:1: taken");
    return address;
  }

 private:
  Script& script_;
};

// Substitutes for everything; lines and waits are recorded, waits return at once unless the
// test's `cancelAfterWaits` says the run is interrupted during that wait.
struct Harness {
  // out, err and waits are guarded by mu, which is separate from script.mu.
  Script script;
  std::mutex mu;
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::vector<std::string> waits;
  // The wait count at which the run is treated as interrupted; 1000 is far above the number of
  // waits any test reaches.
  std::size_t cancelAfterWaits = 1000;
  // Each prepared static origin takes the next port in turn, so the first one listens on 41000.
  int nextPort = 41000;

  runDependencies Deps() {
    runDependencies deps;
    // The token comes back padded with a space and a newline. newClient's check for "tok" shows
    // the coordinator trims it before use.
    deps.loadSessionToken = [] { return Result<std::string>(" tok \n"); };
    deps.prepareStatic =
        [this](const std::string& root,
               const staticsite::staticOptions&) -> Result<std::shared_ptr<runStaticOrigin>> {
      if (root == "/missing") return Fail("stat /missing: no such file or directory");
      script.Log("start origin " + root);
      return std::make_shared<FakeOrigin>(script, root, nextPort++);
    };
    // Clients are counted per tunnel name; the preflight's client has an empty name and is logged
    // as "preflight".
    deps.newClient = [this](const std::string& name, const config::ClientConfig& c) {
      {
        std::lock_guard lock(script.mu);
        ++script.clients[name];
      }
      EXPECT_EQ(c.SessionToken, "tok");
      return std::make_shared<FakeClient>(script, name.empty() ? "preflight" : name, c.PoolSize);
    };
    deps.newInspector = [this] { return std::make_shared<FakeInspector>(script); };
    // Each pause is recorded as formatted text, and the call returns false (keep going) until the
    // cancelAfterWaits-th call, which cancels the context and returns true. With cancelAfterWaits
    // = 7, waits 1 to 6 pass and the seventh ends the run.
    deps.waitRetry = [this](const std::shared_ptr<base::Context>& ctx, std::chrono::nanoseconds d) {
      std::unique_lock lock(mu);
      waits.push_back(base::FormatDuration(d));
      if (waits.size() < cancelAfterWaits) return false;
      // mu is released before cancelling because output and errorOutput lock the same
      // non-recursive mutex. Anything the cancellation sets off on this thread that prints would
      // otherwise block on it.
      lock.unlock();
      ctx->Cancel();  // as an interrupt during the pause would
      return true;
    };
    deps.output = [this](std::string_view text) {
      std::lock_guard lock(mu);
      out.emplace_back(text);
    };
    deps.errorOutput = [this](std::string_view text) {
      std::lock_guard lock(mu);
      err.emplace_back(text);
    };
    return deps;
  }
  std::vector<std::string> Out() {
    std::lock_guard lock(mu);
    return out;
  }
  std::vector<std::string> Err() {
    std::lock_guard lock(mu);
    return err;
  }
};

// The pool defaults to 1; the worker tests pass their own pool through the client config instead.
config::RunTunnelConfig Upstream(std::string name, std::string upstream, std::int64_t pool = 1) {
  return config::RunTunnelConfig{
      .Name = std::move(name), .PoolSize = pool, .Upstream = std::move(upstream)};
}

config::RunTunnelConfig Static(std::string name, std::string root) {
  return config::RunTunnelConfig{.Name = std::move(name),
                                 .PoolSize = 1,
                                 .Static = config::StaticConfig{.Root = std::move(root)}};
}

preparedRunTunnel Prepared(config::RunTunnelConfig config) {
  return preparedRunTunnel{
      .config = std::move(config), .upstream = "127.0.0.1:3000", .monitorAddr = "127.0.0.1:3000"};
}

// One worker run on the test's thread until its waits say cancelled.
std::vector<std::string> RunWorker(Harness& h, config::RunTunnelConfig tunnel,
                                   std::int64_t pool = 2) {
  // No inspector is passed and the test never cancels ctx itself, so run returns only when a
  // scripted wait or callback cancels it.
  auto deps = h.Deps();
  auto lines = std::make_shared<runLineWriter>(deps.output);
  runWorker worker(Prepared(std::move(tunnel)),
                   config::ClientConfig{.SessionToken = "tok", .PoolSize = pool}, deps, nullptr,
                   lines);
  auto ctx = base::Context::WithCancel(nullptr);
  worker.run(ctx);
  return h.Out();
}

// Every connect fails, so each attempt prints one interrupted line and pauses. The pause starts at
// 3 s, doubles and stops at 30 s, and the seventh wait cancels, giving seven lines.
TEST(RunWorkerTest, FailedAttemptsWaitLongerUpToHalfAMinute) {
  Harness h;
  h.script.connect = [](int) { return Fail("dial tcp: connection refused"); };
  h.cancelAfterWaits = 7;
  auto out = RunWorker(h, Upstream("web", "3000"));
  ASSERT_EQ(out.size(), 7u);
  const std::vector<std::string> delays = {"3s", "6s", "12s", "24s", "30s", "30s", "30s"};
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_EQ(out[i], "[web] interrupted: connect: dial tcp: connection refused; retrying in " +
                          delays[i] + "\n");
  }
  EXPECT_EQ(h.waits, delays);
  // A failed attempt disconnects its client and never destroys a tunnel it did not create.
  for (const auto& line : h.script.Log()) EXPECT_EQ(line.find("destroy"), std::string::npos);
}

// What ends an active attempt; after an active attempt the pause is 3 s, then 6 s.
TEST(RunWorkerTest, AnActiveAttemptEndsByLossOrItsOwnExpiry) {
  // Each case scripts what the client reports once active, and the reason the worker must print
  // for it.
  struct Case {
    const char* name;
    std::function<void(const runClientCallbacks&)> fire;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"connection lost", [](const runClientCallbacks& c) { c.OnDisconnect(); }, "connection lost"},
      {"another tunnel's expiry is ignored",
       [](const runClientCallbacks& c) {
         // An expiry for a different tunnel ID must not end the attempt; only the disconnect after
         // it does.
         c.OnTunnelExpired("id-other", "not ours");
         c.OnDisconnect();
       },
       "connection lost"},
      {"own expiry", [](const runClientCallbacks& c) { c.OnTunnelExpired("id-web", "plan limit"); },
       "tunnel expired: plan limit"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    // Only the first connect succeeds, so the second attempt fails and the second wait cancels the
    // run, giving exactly three lines.
    h.script.connect = [](int attempt) { return attempt == 1 ? Ok() : Fail("refused"); };
    h.script.whenActive = tc.fire;
    h.cancelAfterWaits = 2;
    auto out = RunWorker(h, Upstream("web", "3000"));
    // After the active attempt the pause resets to 3 s, and the failed attempt that follows
    // doubles it to 6 s.
    const std::vector<std::string> expected = {
        "[web] active https://web.example.test -> 127.0.0.1:3000 (pool 2)\n",
        "[web] interrupted: " + tc.reason + "; retrying in 3s\n",
        "[web] interrupted: connect: refused; retrying in 6s\n"};
    EXPECT_EQ(out, expected);
    // The active attempt destroys its own tunnel before disconnecting; the failed attempt only
    // disconnects, because it created nothing.
    const std::vector<std::string> log = {"web: connect (pool 2)",
                                          "web: create 127.0.0.1:3000 no policy",
                                          "web: monitor 127.0.0.1:3000",
                                          "web: destroy id-web",
                                          "web: disconnect",
                                          "web: connect (pool 2)",
                                          "web: disconnect"};
    EXPECT_EQ(h.script.Log(), log);
  }
}

// Cancelling from inside the active callback ends the run with no retry line and no wait.
TEST(RunWorkerTest, CancelledWhileActiveCleansUpSilently) {
  Harness h;
  auto ctx = base::Context::WithCancel(nullptr);
  h.script.whenActive = [ctx](const runClientCallbacks&) { ctx->Cancel(); };
  auto deps = h.Deps();
  // The edge's choice shows the custom domain when there is one.
  h.script.create = [](const client::HTTPCreateOptions&) {
    return client::ClientTunnel{
        .ID = "id-1", .SubDomain = "web.example.test", .CustomDomain = "app.example.org"};
  };
  runWorker worker(Prepared(Upstream("web", "3000")),
                   config::ClientConfig{.SessionToken = "tok", .PoolSize = 1}, deps, nullptr,
                   std::make_shared<runLineWriter>(deps.output));
  worker.run(ctx);
  EXPECT_EQ(h.Out(), std::vector<std::string>{
                         "[web] active https://app.example.org -> 127.0.0.1:3000 (pool 1)\n"});
  // The edge refusing the destroy is a warning; the client is still disconnected.
  const auto log = h.script.Log();
  // This guard keeps the index arithmetic below from reading before the start of the log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "web: destroy id-1");
  EXPECT_EQ(log.back(), "web: disconnect");
  EXPECT_TRUE(h.waits.empty());
}

// The edge's default answer is web.example.test, not the strict "docs", so the check after
// creating fails. The tunnel is destroyed, its failed destroy is printed first as a warning, and
// the single allowed wait ends the run.
TEST(RunWorkerTest, UnmetStrictAssignmentDestroysTheTunnelAndRetries) {
  Harness h;
  h.cancelAfterWaits = 1;
  h.script.destroyFails = true;  // a warning, and the attempt's own error still reported
  auto tunnel = Upstream("web", "3000");
  tunnel.Subdomain = "docs";
  tunnel.StrictSubdomain = true;
  auto out = RunWorker(h, tunnel);
  EXPECT_EQ(out, (std::vector<std::string>{
                     "[web] warning: destroy tunnel: edge gone\n",
                     "[web] interrupted: tunnel \"web\": requested subdomain \"docs\" was not "
                     "assigned; retrying in 3s\n"}));
}

// validateStrictRunAssignment ignores case. A strict subdomain must be the first label of a longer
// SubDomain, so "docs2" and a bare "docs" both fail. A strict domain is compared with CustomDomain
// instead. Without strict, nothing is checked.
TEST(RunCoordinatorTest, StrictAssignment) {
  struct Case {
    const char* name;
    bool strict;
    std::string subdomain, domain;
    client::ClientTunnel got;
    std::string err;  // "" for success
  };
  const std::vector<Case> cases = {
      {"not strict", false, "docs", "", {.SubDomain = "x.example.test"}, ""},
      {"subdomain in any case", true, "Docs", "", {.SubDomain = "DOCS.example.test"}, ""},
      {"other name",
       true,
       "docs",
       "",
       {.SubDomain = "docs2.example.test"},
       "tunnel \"t\": requested subdomain \"docs\" was not assigned"},
      {"bare label",
       true,
       "docs",
       "",
       {.SubDomain = "docs"},
       "tunnel \"t\": requested subdomain \"docs\" was not assigned"},
      {"domain in any case", true, "", "App.Example.org", {.CustomDomain = "app.example.ORG"}, ""},
      {"domain not bound",
       true,
       "",
       "app.example.org",
       {.SubDomain = "x.example.test"},
       "tunnel \"t\": requested custom domain \"app.example.org\" was not assigned"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::RunTunnelConfig cfg{
        .Name = "t", .Subdomain = tc.subdomain, .Domain = tc.domain, .StrictSubdomain = tc.strict};
    auto checked = validateStrictRunAssignment(tc.got, cfg);
    // An empty expected message stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(checked ? "" : checked.error().message(), tc.err);
  }
}

// runHTTPPolicy gives no policy when nothing is asked, and it cuts the rate window to whole
// seconds, so 1500 ms becomes 1. Basic-auth credentials are read from the named variable and kept
// only as the SHA-256 hex of "Basic " followed by their Base64 form.
TEST(RunCoordinatorTest, PolicyFromTheTunnelSettings) {
  testing::EnvGuard env;
  env.Set("RUN_TEST_AUTH", "alice:s3cret");
  using Policy = std::optional<protocol::HTTPPolicy>;
  struct Case {
    const char* name;
    config::RunTunnelConfig tunnel;
    Policy want;
  };
  const std::vector<Case> cases = {
      {"nothing asked", {}, std::nullopt},
      {"host", {.Host = "app.local"}, protocol::HTTPPolicy{.HostRewrite = "app.local"}},
      {"window in whole seconds",
       {.RateLimit = config::RateLimitConfig{.Requests = 10, .Window = 90s}},
       protocol::HTTPPolicy{.RateLimitCount = 10, .RateLimitWindowS = 90}},
      {"fractions dropped",
       {.RateLimit = config::RateLimitConfig{.Requests = 5, .Window = 1500ms}},
       protocol::HTTPPolicy{.RateLimitCount = 5, .RateLimitWindowS = 1}},
      {"networks",
       {.AllowCIDRs = {"10.0.0.0/8"}},
       protocol::HTTPPolicy{.AllowCIDRs = {"10.0.0.0/8"}}},
      {"credentials as their digest only",
       {.BasicAuthEnv = "RUN_TEST_AUTH"},
       protocol::HTTPPolicy{.BasicAuthSHA256 =
                                base::Sha256Hex("Basic " + base::Base64Encode("alice:s3cret"))}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto policy = runHTTPPolicy(tc.tunnel);
    ASSERT_TRUE(policy) << policy.error().message();
    EXPECT_EQ(*policy, tc.want);
  }
  env.Set("RUN_TEST_AUTH", std::nullopt);
  // With the named variable unset, building the policy fails rather than producing no policy.
  EXPECT_FALSE(runHTTPPolicy({.Name = "t", .BasicAuthEnv = "RUN_TEST_AUTH"}));
}

TEST(RunCoordinatorTest, PreparationFillsHostAndClosesEarlierOriginsOnFailure) {
  Harness h;
  config::RunConfig cfg{.Server = "https://edge.test"};
  auto named_host = Upstream("api", "http://api.internal:8080");
  auto explicit_host = Upstream("app", "http://app.internal");
  explicit_host.Host = "kept.local";
  cfg.Tunnels = {named_host, explicit_host, Upstream("port", "3000"), Static("docs", "/site")};
  runCoordinator good(cfg, h.Deps());
  auto prepared = good.prepareRun();
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_EQ(prepared->tunnels.size(), 4u);
  EXPECT_EQ(prepared->clientConfig.SessionToken, "tok");
  EXPECT_EQ(prepared->clientConfig.ServerURL, "https://edge.test");
  // Rows hold the upstream, the monitored address and Host. A URL stays the upstream as written,
  // while the monitor gets host:port, with 80 added when no port is given. Host is taken from the
  // URL unless one was set. A bare port becomes localhost with no Host, and a static tunnel points
  // at its origin's port, 41000.
  const std::vector<std::array<std::string, 3>> want = {
      {"http://api.internal:8080", "api.internal:8080", "api.internal:8080"},
      {"http://app.internal", "app.internal:80", "kept.local"},
      {"localhost:3000", "localhost:3000", ""},
      {"127.0.0.1:41000", "127.0.0.1:41000", ""}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(prepared->tunnels[i].upstream, want[i][0]);
    EXPECT_EQ(prepared->tunnels[i].monitorAddr, want[i][1]);
    EXPECT_EQ(prepared->tunnels[i].config.Host, want[i][2]);
  }
  EXPECT_FALSE(prepared->tunnels[2].policy);  // nothing asked: no policy at all
  prepared->closeOrigins(h.Deps().errorOutput);
  // Calling closeOrigins a second time must not close anything again.
  prepared->closeOrigins(h.Deps().errorOutput);  // a second call does nothing

  Harness bad;
  // The third static root fails, so the two origins already started are closed in reverse order,
  // and the error names the failing tunnel.
  cfg.Tunnels = {Static("a", "/one"), Static("b", "/two"), Static("c", "/missing")};
  runCoordinator failing(cfg, bad.Deps());
  auto refused = failing.prepareRun();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "tunnel \"c\": prepare static origin: stat /missing: no such file or directory");
  EXPECT_EQ(bad.script.Log(), (std::vector<std::string>{"start origin /one", "start origin /two",
                                                        "close origin /two", "close origin /one"}));
}

TEST(RunCoordinatorTest, TokenIsRequired) {
  Harness h;
  auto deps = h.Deps();
  // A token of only whitespace counts as missing, while a failed load is wrapped with its own
  // prefix.
  deps.loadSessionToken = [] { return Result<std::string>(" \n"); };
  EXPECT_EQ(runCoordinator({}, deps).prepareRun().error().message(),
            "Vantro token is required; set VANTRO_TOKEN or log in");
  deps.loadSessionToken = [] { return Result<std::string>(Fail("permission denied")); };
  EXPECT_EQ(runCoordinator({}, deps).prepareRun().error().message(),
            "load Vantro token: permission denied");
}

// The preflight retries every failure with growing pauses, then checks the account's limit
// before any tunnel exists.
TEST(RunCoordinatorTest, PreflightRetriesThenChecksTheTunnelLimit) {
  struct Case {
    std::int64_t limit;
    std::string err;
  };
  // A limit below the three configured tunnels fails; 0 and exactly 3 pass.
  for (const auto& tc :
       std::vector<Case>{{2, "account allows 2 active tunnel(s), but configuration requires 3"},
                         {0, ""},
                         {3, ""}}) {
    SCOPED_TRACE(tc.limit);
    Harness h;
    h.script.limit = tc.limit;
    // Attempts 1 to 3 fail and the fourth succeeds. That gives three preflight lines with pauses
    // of 3, 6 and 12 s, and four preflight clients, one per attempt.
    h.script.connect = [](int attempt) { return attempt <= 3 ? Fail("no route") : Ok(); };
    config::RunConfig cfg{.Server = "https://edge.test",
                          .Tunnels = {Upstream("a", "1"), Upstream("b", "2"), Upstream("c", "3")}};
    runCoordinator coordinator(cfg, h.Deps());
    auto prepared = coordinator.prepareRun();
    ASSERT_TRUE(prepared);
    auto checked = coordinator.preflight(base::Context::WithCancel(nullptr), *prepared);
    EXPECT_EQ(checked ? "" : checked.error().message(), tc.err);
    EXPECT_EQ(h.Err(),
              (std::vector<std::string>{"Preflight interrupted: no route; retrying in 3s\n",
                                        "Preflight interrupted: no route; retrying in 6s\n",
                                        "Preflight interrupted: no route; retrying in 12s\n"}));
    EXPECT_EQ(h.script.Clients(""), 4);
    EXPECT_EQ(h.script.log.front(), "preflight: connect (pool 1)");
  }
}

// Run through run(), a limit failure closes the static origin as the last step and never makes a
// client for tunnel "a".
TEST(RunCoordinatorTest, LimitFailureAndCancelledPreflightCloseTheOrigins) {
  Harness over_limit;
  over_limit.script.limit = 1;
  config::RunConfig cfg{.Tunnels = {Static("a", "/one"), Upstream("b", "2")}};
  auto refused = runCoordinator(cfg, over_limit.Deps()).run(base::Context::WithCancel(nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "account allows 1 active tunnel(s), but configuration requires 2");
  EXPECT_EQ(over_limit.script.Log().back(), "close origin /one");
  EXPECT_EQ(over_limit.script.Clients("a"), 0);

  // Cancelled during the preflight's pause: success, origins closed, no worker.
  Harness unreachable;
  unreachable.script.connect = [](int) { return Fail("refused"); };
  // The first failed connect waits 3 s, and the second wait cancels; run still reports success.
  unreachable.cancelAfterWaits = 2;
  EXPECT_TRUE(runCoordinator(cfg, unreachable.Deps()).run(base::Context::WithCancel(nullptr)));
  EXPECT_EQ(unreachable.script.Log().back(), "close origin /one");
  EXPECT_EQ(unreachable.script.Clients("a"), 0);
}

// The inspector that could not listen is still closed, then the origin, and no worker starts.
TEST(RunCoordinatorTest, InspectorThatCannotListenEndsTheRunBeforeAnyWorker) {
  Harness h;
  config::RunConfig cfg{.InspectorAddr = "127.0.0.1:1", .Tunnels = {Static("a", "/one")}};
  auto ended = runCoordinator(cfg, h.Deps()).run(base::Context::WithCancel(nullptr));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "inspector listen 127.0.0.1:1: taken");
  const auto log = h.script.Log();
  EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()),
            (std::vector<std::string>{"close inspector", "close origin /one"}));
  EXPECT_EQ(h.script.Clients("a"), 0);
}

// A running coordinator takes new versions of the file: unchanged tunnels keep their client,
// changed ones restart, removed ones are destroyed, new ones start, and a bad version changes
// nothing. Cancellation closes the inspector, then the origins.
TEST(RunCoordinatorTest, ReloadKeepsUnchangedTunnels) {
  Harness h;
  std::mutex cfg_mu;
  config::RunConfig cfg{
      .InspectorAddr = "127.0.0.1:4040",
      .Tunnels = {Upstream("keep", "3000"), Upstream("change", "4000"), Static("drop", "/old")}};
  // This is the version reloadConfig hands back. It is set on the test thread and read on the
  // coordinator's side, so both accesses go through cfg_mu.
  std::optional<Result<config::RunConfig>> next;
  runCoordinator coordinator(cfg, h.Deps());
  coordinator.reloadConfig = [&]() -> Result<config::RunConfig> {
    std::lock_guard lock(cfg_mu);
    return *next;
  };
  auto reload = [&](Result<config::RunConfig> version) {
    {
      std::lock_guard lock(cfg_mu);
      next = std::move(version);
    }
    // The next version is stored before RequestReload, so the coordinator cannot read an older
    // one.
    coordinator.RequestReload();
  };
  auto ctx = base::Context::WithCancel(nullptr);
  Status ended = Ok();
  // ended is written on the runner thread and read only after join.
  std::thread runner([&] { ended = coordinator.run(ctx); });
  // This waits until an exact output line, newline included, has been printed.
  auto printed = [&](const std::string& line) {
    return testing::WaitUntil([&] {
      auto out = h.Out();
      return std::find(out.begin(), out.end(), line + "\n") != out.end();
    });
  };
  ASSERT_TRUE(printed("[drop] active https://drop.example.test -> 127.0.0.1:41000 (pool 1)"));
  ASSERT_TRUE(printed("[change] active https://change.example.test -> localhost:4000 (pool 1)"));

  // A failing reload is reported on the error output and leaves every tunnel as it was.
  reload(Fail("run config: tunnels[0].name: is required"));
  ASSERT_TRUE(testing::WaitUntil([&] { return !h.Err().empty(); }));
  EXPECT_EQ(h.Err().back(),
            "Reload failed: run config: tunnels[0].name: is required; the tunnels keep their "
            "settings\n");

  auto changed = cfg;
  // keep is unchanged, change gets a new upstream and pool, drop is left out, and new is added.
  changed.Tunnels = {Upstream("keep", "3000"), Upstream("change", "4001", 2),
                     Upstream("new", "5000")};
  reload(changed);
  ASSERT_TRUE(printed("[drop] removed; tunnel stopped"));
  ASSERT_TRUE(printed("[new] active https://new.example.test -> localhost:5000 (pool 1)"));
  ASSERT_TRUE(printed("[change] active https://change.example.test -> localhost:4001 (pool 2)"));
  EXPECT_TRUE(printed("[change] settings changed; tunnel restarted"));
  EXPECT_TRUE(printed("[new] added; tunnel started"));
  // The client counts show that keep was untouched, change got a second client, and drop got none
  // beyond its first.
  EXPECT_EQ(h.script.Clients("keep"), 1);
  EXPECT_EQ(h.script.Clients("change"), 2);
  EXPECT_EQ(h.script.Clients("drop"), 1);
  const auto log = h.script.Log();
  for (const char* line :
       {"drop: destroy id-drop", "close origin /old", "change: destroy id-change"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  }

  // Sending the same version again is detected as no change, and keep's client is not replaced.
  reload(changed);
  ASSERT_TRUE(printed("Reload: no changes"));
  EXPECT_EQ(h.script.Clients("keep"), 1);

  // A new inspector address starts everything again, preflight included.
  auto moved = changed;
  moved.InspectorAddr = "127.0.0.1:4041";
  reload(moved);
  ASSERT_TRUE(
      printed("Reload: the server or the inspector address changed; restarting every tunnel"));
  // Every tunnel restarts, so keep gets its second client, and a second preflight client is made.
  ASSERT_TRUE(testing::WaitUntil([&] { return h.script.Clients("keep") == 2; }));
  EXPECT_EQ(h.script.Clients(""), 2);

  // Cancelling makes run return success. Each start served its own inspector, so two closes are
  // logged, and closing an inspector is the last thing logged.
  ctx->Cancel();
  runner.join();
  EXPECT_TRUE(ended);
  const auto end = h.script.Log();
  EXPECT_EQ(std::count(end.begin(), end.end(), "close inspector"), 2);
  EXPECT_EQ(end.back(), "close inspector");
}

}  // namespace
}  // namespace vantro::cli
