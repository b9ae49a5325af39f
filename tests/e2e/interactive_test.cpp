// Interactive mode of the real vantro executable, driven on a pseudo-terminal the way a user
// meets it: greeting, update and restart, browser login (headless Chromium), the port prompt,
// the access question, the domain picker, Ctrl+C, a reconnect after the edge restarts, "exit"
// and the end of input.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "edge/edge_server.hpp"
#include "net/http_fetch.hpp"
#include "support/net_temp_dir.hpp"
#include "support/process.hpp"
#include "support/pty_process.hpp"
#include "support/tcp_services.hpp"
#include "support/text_count.hpp"
#include "support/wait_until.hpp"
#include "version/build_info.hpp"
#include "version/self_update.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using testing::Occurrences;
using testing::PtyProcess;
namespace fs = std::filesystem;

constexpr const char* kVPNAccountToken = "e2e-interactive-vpn-7d2a";
constexpr const char* kPlainAccountToken = "e2e-interactive-plain-19be";
constexpr const char* kTestLabel = "vantro-TEST-only";
constexpr const char* kNewVersion = "99.0.0";

const std::string kPrompt = "  Enter local port (example: 3000): ";
const std::string kAccessQuestion = "  How should this tunnel be accessible?";
const std::string kPicker = "  Pick a domain (or press Enter for random):";

std::string Greeting() {
  return "\n  Vantro v" + version::Version() + "\n  Share your local projects with anyone\n\n";
}

void WriteFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// The environment of a user with a fresh home, pointed at the edge for everything.
std::map<std::string, std::string> UserEnv(const std::string& home, const std::string& origin) {
  return {{"HOME", home},
          {"VANTRO_SITE_ORIGIN", origin},
          {"VANTRO_APP_ORIGIN", origin},
          {"VANTRO_PUBLIC_DOMAIN", "localhost"},
          {"NO_COLOR", "1"},
          {"BROWSER", "/bin/true"}};
}

const std::vector<std::string> kUnset = {
    "APPDATA",     "VANTRO_TOKEN", "VANTRO_TOKEN_FILE", "VANTRO_SERVER_URL", "VANTRO_NO_UPDATE",
    "HTTPS_PROXY", "HTTP_PROXY",   "https_proxy",       "http_proxy",        "VANTRO_POOL_SIZE"};

class InteractiveTest : public ::testing::Test {
 protected:
  // Custom domains are the edge's, offered to every account: `custom_domains` false leaves
  // only one that is not verified yet.
  std::unique_ptr<edge::EdgeServer> StartEdge(const std::string& listen,
                                              bool custom_domains = true) {
    edge::EdgeOptions options;
    options.Listen = listen;
    options.Tokens.push_back(edge::TokenGrant{.Token = kVPNAccountToken, .VPNAccess = true});
    options.Tokens.push_back(edge::TokenGrant{.Token = kPlainAccountToken});
    if (custom_domains) options.CustomDomains = {"shop.example.test"};
    options.Accounts.PendingCustomDomains = {"pending.example.test"};
    // Accounts, sessions and reservations outlive a restart of the edge.
    options.Accounts.DataDir = dir_.path() + "/accounts";
    options.SiteVersion = kNewVersion;
    options.ReleasesDir = dir_.path() + "/releases";
    auto started = edge::EdgeServer::Start(std::move(options));
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  void SetUp() override {
    fs::create_directories(dir_.path() + "/accounts");
    fs::create_directories(dir_.path() + "/home");
    fs::create_directories(dir_.path() + "/bin");
    edge_ = StartEdge("127.0.0.1:0");
    ASSERT_TRUE(edge_);
  }

  // Release 99.0.0: a launcher that starts this build again with updates switched off, so
  // that the restarted program greets without updating once more.
  void PublishRelease() {
    const std::string dir = dir_.path() + "/releases/" + kNewVersion;
    fs::create_directories(dir);
    WriteFile(
        dir + "/" + version::ReleaseFileName(),
        std::string("#!/bin/sh\nVANTRO_NO_UPDATE=1 exec '") + VANTRO_TEST_KEY_BINARY + "' \"$@\"\n",
        fs::perms(0755));
    auto signed_release = testing::RunProcess(
        {std::string(VANTRO_SOURCE_DIR) + "/scripts/sign-release", dir,
         std::string(VANTRO_SOURCE_DIR) + "/tests/keys/release_signing_TEST_ONLY.pem", kTestLabel});
    ASSERT_EQ(signed_release.exit_code, 0) << signed_release.Describe();
  }

  // The program as a user installed it: a copy of its own, which the update may replace.
  std::string InstalledProgram() {
    const std::string exe = dir_.path() + "/bin/vantro";
    fs::copy_file(VANTRO_TEST_KEY_BINARY, exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms(0755));
    return exe;
  }

  void Reserve(const std::string& token, const std::string& label) {
    net::HTTPRequest req;
    req.Method = "POST";
    req.URL = edge_->ServerURL() + "/api/domains";
    req.Headers = {{"Authorization", std::string("Bearer ") + token},
                   {"Content-Type", "application/json"}};
    req.Body = R"({"subdomain":")" + label + R"("})";
    req.Timeout = 10s;
    auto reply = net::PerformHTTP(req);
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(reply->Status, 201) << reply->Body;
  }

  std::string Home() const { return dir_.path() + "/home"; }

  testing::ScopedTempDir dir_;
  std::unique_ptr<edge::EdgeServer> edge_;
  testing::LocalService local_;
};

TEST_F(InteractiveTest, UpdatesLogsInPicksACustomDomainReconnectsAndExits) {
  PublishRelease();
  Reserve(kVPNAccountToken, "myshop");
  const std::string origin = edge_->ServerURL();
  auto env = UserEnv(Home(), origin);
  env["BROWSER"] = std::string(VANTRO_SOURCE_DIR) + "/tests/peers/cli_login_browser.js";
  env["LOGIN_ACCOUNT_TOKEN"] = kVPNAccountToken;
  env["LOGIN_RESULT_FILE"] = Home() + "/browser.json";
  const std::string exe = InstalledProgram();
  PtyProcess user({exe}, env, kUnset);
  ASSERT_TRUE(user.Started());

  // Greeting, the update, the restarted program's greeting, then the browser login.
  ASSERT_TRUE(user.WaitFor(kPrompt, 90s)) << user.Output();
  const std::string head = user.Output();
  EXPECT_EQ(head.find(Greeting() + "  Updating to 99.0.0... done! Restarting...\n\n" + Greeting() +
                      "  You are not logged in. Let's get you started!\n\n"),
            0u)
      << head;
  EXPECT_NE(head.find("\n\n  You are now logged in!\n\n" + kPrompt), std::string::npos) << head;
  EXPECT_TRUE(fs::exists(Home() + "/.vantro/session"));
  // The installed file is now the release.
  std::ifstream installed(exe);
  std::string first_line;
  std::getline(installed, first_line);
  EXPECT_EQ(first_line, "#!/bin/sh");

  // A port: the account may use the VPN, so it is asked; then the picker with the reserved
  // name and the verified custom domain only.
  user.TypeLine(std::to_string(local_.port()));
  ASSERT_TRUE(user.WaitFor("  Choose (1-2): ", 30s)) << user.Output();
  EXPECT_NE(user.Output().find("\n  Connecting...\n\n" + kAccessQuestion +
                               "\n    1. Public (anyone with the link)\n"
                               "    2. VPN only (only VPN users)\n\n  Choose (1-2): "),
            std::string::npos)
      << user.Output();
  user.TypeLine(" 1 ");
  ASSERT_TRUE(user.WaitFor("  Choose: ", 30s)) << user.Output();
  EXPECT_NE(user.Output().find("\n" + kPicker +
                               "\n    1. myshop.localhost\n"
                               "    2. shop.example.test (custom)\n\n  Choose: "),
            std::string::npos)
      << user.Output();
  user.TypeLine("2");
  ASSERT_TRUE(user.WaitFor("  Press Ctrl+C to stop.\n", 30s)) << user.Output();
  auto tunnels = edge_->Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  const std::string random_name = tunnels[0].SubDomain;
  EXPECT_EQ(tunnels[0].CustomDomain, "shop.example.test");
  EXPECT_FALSE(tunnels[0].VPNOnly);
  const std::string banner =
      "\n  Your tunnel is active!\n\n"
      "  Your link: https://shop.example.test\n"
      "  Also:      https://" +
      random_name + "\n  Address:   " + tunnels[0].RemoteAddr +
      "\n  Local:     localhost:" + std::to_string(local_.port()) +
      "\n\n  Press Ctrl+C to stop.\n\n";
  EXPECT_NE(user.Output().find(banner), std::string::npos) << user.Output();

  // The edge restarts: the same names come back without asking again.
  const std::string listen = edge_->ListenAddress();
  edge_.reset();
  edge_ = StartEdge(listen);
  ASSERT_TRUE(edge_);
  ASSERT_TRUE(user.WaitFor("\n  Connection lost. Reconnecting in 3 seconds...\n", 30s))
      << user.Output();
  ASSERT_TRUE(user.WaitFor("  Press Ctrl+C to stop.\n", 30s, 2)) << user.Output();
  tunnels = edge_->Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].SubDomain, random_name);
  EXPECT_EQ(tunnels[0].CustomDomain, "shop.example.test");
  EXPECT_EQ(Occurrences(user.Output(), kAccessQuestion), 1u) << user.Output();
  EXPECT_EQ(Occurrences(user.Output(), kPicker), 1u) << user.Output();

  // Ctrl+C stops only the tunnel.
  user.PressCtrlC();
  ASSERT_TRUE(user.WaitFor(kPrompt, 30s, 2)) << user.Output();
  EXPECT_NE(
      user.Output().find("\n  Stopping tunnel...\n  Tunnel closed.\n\n\n  Manage domains at " +
                         origin + "\n  Type 'logout' or 'exit' to leave.\n\n" + kPrompt),
      std::string::npos)
      << user.Output();
  EXPECT_TRUE(testing::WaitUntil([&] { return edge_->Tunnels().empty(); }, 10s));

  // A new session asks again; VPN only skips the picker.
  user.TypeLine(std::to_string(local_.port()));
  ASSERT_TRUE(user.WaitFor("  Choose (1-2): ", 30s, 2)) << user.Output();
  user.TypeLine("2");
  ASSERT_TRUE(user.WaitFor("  Press Ctrl+C to stop.\n", 30s, 3)) << user.Output();
  EXPECT_NE(user.Output().find("\n  Your VPN-only tunnel is active!\n\n  Your link: https://"),
            std::string::npos);
  EXPECT_NE(user.Output().find("\n\n  Only VPN users can access this tunnel.\n\n  Press Ctrl+C"),
            std::string::npos);
  EXPECT_EQ(Occurrences(user.Output(), kPicker), 1u) << user.Output();
  tunnels = edge_->Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_TRUE(tunnels[0].VPNOnly);
  user.PressCtrlC();
  ASSERT_TRUE(user.WaitFor(kPrompt, 30s, 3)) << user.Output();

  user.TypeLine("exit");
  ASSERT_TRUE(user.WaitFor("  Bye!\n\n  Press Enter to exit...", 30s)) << user.Output();
  user.TypeLine("");
  auto status = user.Wait(30s);
  ASSERT_TRUE(status) << user.Output();
  EXPECT_EQ(status->code, 0) << user.Output();
}

TEST_F(InteractiveTest, PlainAccountGoesStraightToTheTunnelAndEndOfInputEnds) {
  // Only unverified custom domains: still nothing to pick.
  edge_.reset();
  edge_ = StartEdge("127.0.0.1:0", false);
  ASSERT_TRUE(edge_);
  auto env = UserEnv(Home(), edge_->ServerURL());
  env["VANTRO_NO_UPDATE"] = "1";
  env["VANTRO_TOKEN"] = kPlainAccountToken;
  PtyProcess user({VANTRO_TEST_KEY_BINARY}, env, kUnset);
  ASSERT_TRUE(user.Started());
  ASSERT_TRUE(user.WaitFor(kPrompt, 30s)) << user.Output();
  EXPECT_EQ(user.Output(), Greeting() + kPrompt);

  // An empty line asks again; a URL is reduced to host and port.
  user.TypeLine("");
  ASSERT_TRUE(user.WaitFor(kPrompt, 30s, 2)) << user.Output();
  user.TypeLine("  http://localhost:" + std::to_string(local_.port()) + "/ ");
  ASSERT_TRUE(user.WaitFor("  Press Ctrl+C to stop.\n", 30s)) << user.Output();
  const std::string shown = user.Output();
  EXPECT_EQ(shown.find(kAccessQuestion), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kPicker), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Warning: nothing seems to be running"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\n  Your tunnel is active!\n\n  Your link: https://"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("  Local:     localhost:" + std::to_string(local_.port()) + "\n"),
            std::string::npos)
      << shown;

  user.PressCtrlC();
  ASSERT_TRUE(user.WaitFor(kPrompt, 30s, 3)) << user.Output();
  // End of input at the prompt: leave as "exit" does, once, without asking again.
  user.PressCtrlD();
  ASSERT_TRUE(user.WaitFor("  Bye!\n\n  Press Enter to exit...", 30s)) << user.Output();
  user.PressCtrlD();
  auto status = user.Wait(30s);
  ASSERT_TRUE(status) << user.Output();
  EXPECT_EQ(status->code, 0) << user.Output();
  EXPECT_EQ(Occurrences(user.Output(), kPrompt), 3u) << user.Output();
}

TEST_F(InteractiveTest, CtrlCAtThePromptEndsAtOnceAndLogoutSaysGoodbye) {
  auto env = UserEnv(Home(), edge_->ServerURL());
  env["VANTRO_NO_UPDATE"] = "1";
  env["VANTRO_TOKEN"] = kPlainAccountToken;
  {
    PtyProcess user({VANTRO_TEST_KEY_BINARY}, env, kUnset);
    ASSERT_TRUE(user.WaitFor(kPrompt, 30s)) << user.Output();
    user.PressCtrlC();
    auto status = user.Wait(30s);
    ASSERT_TRUE(status) << user.Output();
    EXPECT_EQ(status->signal, SIGINT) << user.Output();
    EXPECT_EQ(user.Output().find("Press Enter"), std::string::npos) << user.Output();
  }

  // "logout" with a saved session, on piped input: the session goes, then the goodbye.
  env.erase("VANTRO_TOKEN");
  fs::create_directories(Home() + "/.vantro");
  fs::permissions(Home() + "/.vantro", fs::perms(0700));
  WriteFile(Home() + "/.vantro/session", kPlainAccountToken, fs::perms(0600));
  testing::ProcessOptions o;
  o.env = env;
  o.unset_env = kUnset;
  o.stdin_text = "logout\n\n";
  auto run = testing::RunProcess({VANTRO_TEST_KEY_BINARY}, o);
  EXPECT_EQ(run.exit_code, 0) << run.Describe();
  EXPECT_EQ(run.out, Greeting() + kPrompt +
                         "  You are now logged out.\n\n  See you next time!\n\n"
                         "  Press Enter to exit...")
      << run.Describe();
  EXPECT_FALSE(fs::exists(Home() + "/.vantro/session"));
}

}  // namespace
}  // namespace vantro
