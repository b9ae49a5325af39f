// Login, logout, status and the error report offer of the real vantro executable: against the
// development edge with headless Chromium as the user's browser, and against a small scripted
// HTTP server for the answers the edge never gives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "base/go_text.hpp"
#include "config/endpoints.hpp"
#include "edge/edge_server.hpp"
#include "net/http_fetch.hpp"
#include "support/http_test_server.hpp"
#include "support/local_web_app.hpp"
#include "support/net_temp_dir.hpp"
#include "support/process.hpp"
#include "support/wait_until.hpp"
#include "version/build_info.hpp"

namespace vantro {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HttpTestReply;
using testing::HttpTestRequest;
using testing::HttpTestServer;
using testing::LocalWebApp;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::RunResult;
using testing::Stream;

// The edge is started with this account token. The test later checks that the saved session
// differs from it and that no log contains it.
constexpr const char* kAccountToken = "e2e-account-token-4f1c";

// A missing file yields an empty string, so the assertions that follow report it instead of
// throwing.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the permission bits are returned, or -1 when stat fails, so a missing file shows up as a
// mismatch against 0600 or 0700.
int ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

std::string SupportEmail() {
  return config::DefaultEndpoints().SupportEmail;
}

// Each test gets a fresh home from home_, so the session file under it starts out absent.
class AccountCommandTest : public ::testing::Test {
 protected:
  // The client's environment: a fresh home, the given service, and a browser that does nothing.
  ProcessOptions Options(const std::string& app_origin) const {
    // NO_COLOR keeps colour codes out of the compared output, and BROWSER=/bin/true makes opening
    // a browser succeed while doing nothing.
    ProcessOptions o;
    o.env = {{"HOME", home_.path()},
             {"VANTRO_APP_ORIGIN", app_origin},
             {"VANTRO_NO_UPDATE", "1"},
             {"NO_COLOR", "1"},
             {"BROWSER", "/bin/true"}};
    // Shell variables that could supply another token, server, site or proxy are removed, so the
    // client talks only to the origin given here.
    o.unset_env = {"APPDATA",           "VANTRO_TOKEN",       "VANTRO_TOKEN_FILE",
                   "VANTRO_SERVER_URL", "VANTRO_SITE_ORIGIN", "HTTPS_PROXY",
                   "HTTP_PROXY",        "https_proxy",        "http_proxy",
                   "VANTRO_POOL_SIZE"};
    o.timeout = 60s;
    return o;
  }

  // This is where the client is expected to keep its session: <home>/.vantro/session.
  std::filesystem::path SessionFile() const {
    return std::filesystem::path(home_.path()) / ".vantro" / "session";
  }

  testing::ScopedTempDir home_;
};

// ---- against the development edge, with a real browser -----------------------------------

class BrowserLoginTest : public AccountCommandTest {
 protected:
  // The edge accepts only kAccountToken, and the ASSERT stops the test if the edge did not start.
  void SetUp() override {
    edge::EdgeOptions options;
    options.Tokens.push_back(edge::TokenGrant{.Token = kAccountToken});
    auto started = edge::EdgeServer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    edge_ = std::move(*started);
  }

  std::unique_ptr<edge::EdgeServer> edge_;
};

TEST_F(BrowserLoginTest, LogsInThroughTheBrowserThenListsATunnelAndLogsOut) {
  const std::string result_file = home_.path() + "/browser.json";
  auto options = Options(edge_->ServerURL());
  // A script stands in for the browser. The LOGIN_* variables give it the token to approve with,
  // the file to write its JSON result to, and the file to wait for before approving.
  options.env["BROWSER"] = std::string(VANTRO_SOURCE_DIR) + "/tests/peers/cli_login_browser.js";
  options.env["LOGIN_ACCOUNT_TOKEN"] = kAccountToken;
  options.env["LOGIN_RESULT_FILE"] = result_file;
  options.env["LOGIN_GO_FILE"] = home_.path() + "/go";
  ChildProcess login({VANTRO_BINARY, "login"}, options);
  ASSERT_TRUE(login.Started()) << login.StartError();
  // The browser holds its approval until the client has shown a progress dot.
  ASSERT_TRUE(login.WaitForOutput(Stream::Stdout, "  Waiting for login.", 30s)) << login.Stdout();
  // Creating the go file releases the browser. By then the client has printed the waiting line, so
  // the expected output holds at least one dot.
  std::ofstream(home_.path() + "/go") << "go";
  auto status = login.Wait(60s);
  ASSERT_TRUE(status) << login.Stdout() << login.Stderr();
  EXPECT_EQ(status->code, 0) << login.Stdout() << login.Stderr();

  const std::string origin = edge_->ServerURL();
  const std::string url_pattern =
      std::regex_replace(origin, std::regex(R"([.])"), R"(\.)") + "/cli-login\\?code=[0-9a-f]{32}";
  // "login\.+" accepts one or more progress dots, however long the wait took.
  const std::regex expected(
      "  You are not logged in\\. Let's get you started!\n\n"
      "  We opened your browser\\. Please log in to continue\\.\\.\\.\n\n"
      "  If the browser didn't open, go to:\n  " +
      url_pattern +
      "\n\n"
      "  Waiting for login\\.+\n\n"
      "  You are now logged in!\n\n");
  EXPECT_TRUE(std::regex_match(login.Stdout(), expected)) << login.Stdout();

  // Parsing without exceptions yields a discarded value on bad JSON, so is_object fails and prints
  // the file instead of throwing.
  const auto browser = nlohmann::json::parse(ReadAll(result_file), nullptr, false);
  ASSERT_TRUE(browser.is_object()) << ReadAll(result_file);
  EXPECT_EQ(browser["heading"], "Login approved");
  EXPECT_EQ(browser["noScriptForm"], true);
  EXPECT_EQ(browser["status"], 200);

  // The client must store a session token of its own rather than the account token, in a 0600 file
  // inside a 0700 directory.
  const std::string token = ReadAll(SessionFile());
  ASSERT_FALSE(token.empty());
  EXPECT_NE(token, kAccountToken);
  EXPECT_EQ(ModeOf(SessionFile()), 0600);
  EXPECT_EQ(ModeOf(SessionFile().parent_path()), 0700);

  // A second command logs in to the edge with the saved session alone.
  LocalWebApp app;
  ASSERT_TRUE(app.ok()) << app.output();
  // The tunnel command gets no token from its environment, so reaching the edge shows that the
  // saved session is used.
  ChildProcess tunnel({VANTRO_BINARY, "http", std::to_string(app.port()), "--server", origin},
                      Options(origin));
  ASSERT_TRUE(tunnel.WaitForOutput(Stream::Stdout, "Press Ctrl+C to stop.", 30s))
      << tunnel.Stdout() << tunnel.Stderr();
  const auto tunnels = edge_->Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);

  auto listed = RunProcess({VANTRO_BINARY, "status"}, Options(origin));
  EXPECT_EQ(listed.exit_code, 0) << listed.Describe();
  EXPECT_EQ(listed.out, "Active tunnels on this account (1):\n  https://" + tunnels[0].SubDomain +
                            " -> " + tunnels[0].LocalAddr + "  (0 conns)\n")
      << listed.Describe();

  // The first logout deletes the session and the second finds none; both exit 0.
  auto first = RunProcess({VANTRO_BINARY, "logout"}, Options(origin));
  auto second = RunProcess({VANTRO_BINARY, "logout"}, Options(origin));
  EXPECT_EQ(first.out, "  You are now logged out.\n\n") << first.Describe();
  EXPECT_EQ(second.out, "  Already logged out.\n\n") << second.Describe();
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(SessionFile()));

  // Neither program logged the secrets it handled.
  for (const std::string& log : {login.Stderr(), tunnel.Stderr(), listed.err}) {
    // Neither the session token nor the account token may appear on any stderr.
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    EXPECT_EQ(log.find(kAccountToken), std::string::npos) << log;
  }
}

// ---- against a scripted service ----------------------------------------------------------

struct Script {
  // By default initiate answers without a code, so login fails to start; status stays pending, the
  // report endpoint accepts, and the tunnel list is empty.
  HttpTestReply initiate{200, {}, R"({"ok":false})"};
  HttpTestReply status{200, {}, R"({"ok":true,"status":"pending"})"};
  HttpTestReply report{200, {}, ""};
  HttpTestReply tunnels{200, {}, R"({"tunnels":[]})"};
};

// The handler routes on the path without its query and copies the script, so it outlives the
// caller's Script. Unknown paths get a 404.
HttpTestServer::Handler Scripted(const Script& script) {
  return [script](const HttpTestRequest& req) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (path == "/api/cli-login/initiate") return script.initiate;
    if (path == "/api/cli-login/status") return script.status;
    if (path == "/api/report-error") return script.report;
    if (path == "/api/tunnels") return script.tunnels;
    return HttpTestReply{404, {}, "not found"};
  };
}

TEST_F(AccountCommandTest, FailedLoginStartOffersAReport) {
  const std::string head =
      "  You are not logged in. Let's get you started!\n\n"
      "  Could not start login: server did not return a code\n";
  const std::string offer = "\n  Would you like to send this error to support? (y/n): ";
  const std::string press = "\n  Press Enter to exit...";
  struct Case {
    std::string answer;
    int report_status;  // 0: no service at all
    std::string line;   // printed after the offer; "" for none
  };
  // " YES " shows that answers are trimmed and case-insensitive. Only a 200 counts as sent: 201
  // gives the email fallback and 429 has its own message. Empty input, meaning end of input,
  // counts as no.
  const std::vector<Case> cases = {
      {"y\n", 200, "  Report sent. Thank you! We'll look into it.\n"},
      {"  YES \n", 200, "  Report sent. Thank you! We'll look into it.\n"},
      {"Y\n", 201, "  Could not send report. Please email " + SupportEmail() + "\n"},
      {"yes\n", 429, "  Too many reports. Please email " + SupportEmail() + "\n"},
      {"yes\n", 0, "  Could not send report. Please email " + SupportEmail() + "\n"},
      {"n\n", 200, ""},
      {"\n", 200, ""},
      {"", 200, ""},  // end of input
  };
  ASSERT_EQ(cases.size(), 8u);
  for (const auto& c : cases) {
    Script script;
    script.report.status = c.report_status;
    auto server = std::make_unique<HttpTestServer>(Scripted(script));
    const std::string origin = server->origin();
    std::string start = head;
    // With status 0 the server is destroyed, so nothing listens on the port. Only the start of the
    // transport error is fixed, and it is compared as a prefix.
    if (c.report_status == 0) {
      // Nothing listens: the start itself fails with the transport error, and so does the report.
      server.reset();
      start =
          "  You are not logged in. Let's get you started!\n\n  Could not start login: Post \"" +
          origin + "/api/cli-login/initiate\": ";
    }
    auto options = Options(origin);
    options.stdin_text = c.answer;
    auto r = RunProcess({VANTRO_BINARY, "login"}, options);
    const std::string what = "answer " + base::Quote(c.answer) + " status " +
                             std::to_string(c.report_status) + "\n" + r.Describe();
    EXPECT_EQ(r.exit_code, 1) << what;
    EXPECT_EQ(r.out.substr(0, start.size()), start) << what;
    // Every case ends the same way: the account hint, the report offer, the case's line, then the
    // exit prompt.
    const std::string tail =
        "  Make sure you have an account at " + origin + "\n" + offer + c.line + press;
    EXPECT_TRUE(r.out.ends_with(tail)) << what;
    // With no server left, there are no requests to inspect.
    if (!server) continue;
    std::vector<HttpTestRequest> reports;
    for (const auto& req : server->requests()) {
      if (req.target == "/api/report-error") reports.push_back(req);
    }
    if (c.line.empty()) {
      EXPECT_TRUE(reports.empty()) << what;
      continue;
    }
    // Exactly one POST must arrive, carrying JSON and no Authorization header. nlohmann::json
    // keeps keys sorted, so the client's body must match error, os, version in that order.
    ASSERT_EQ(reports.size(), 1u) << what;
    EXPECT_EQ(reports[0].method, "POST");
    EXPECT_EQ(reports[0].Header("Content-Type"), "application/json");
    EXPECT_FALSE(reports[0].HasHeader("Authorization"));
    EXPECT_EQ(reports[0].body,
              nlohmann::json({{"error", "CLI login failed: server did not return a code"},
                              {"os", "linux/amd64"},
                              {"version", version::Version()}})
                  .dump());
  }
}

TEST_F(AccountCommandTest, LoginThatCannotCompleteEndsWithStatusOne) {
  struct Case {
    std::string name;
    std::string status_body;
    std::string browser;
    std::string opened;  // the line after the heading
    std::string error;
  };
  // The code "c/1 x" must reach the URL encoded, with "/" as %2F and the space as "+".
  const std::string url_tail = "/cli-login?code=c%2F1+x";
  // The second case's status body has no "ok" field and its browser cannot start, yet it ends with
  // the same expiry error.
  const std::vector<Case> cases = {
      {"expired code", R"({"ok":true,"status":"expired"})", "/bin/true",
       "  We opened your browser. Please log in to continue...\n",
       "login code expired — please try again"},
      {"no browser", R"({"status":"expired"})", "/nonexistent/browser",
       "  Could not open browser. Please go to:\n  {url}\n",
       "login code expired — please try again"},
  };
  for (const auto& c : cases) {
    Script script;
    script.initiate.body = R"({"ok":true,"code":"c/1 x"})";
    script.status.body = c.status_body;
    HttpTestServer server(Scripted(script));
    const std::string url = server.origin() + url_tail;
    auto options = Options(server.origin());
    options.env["BROWSER"] = c.browser;
    // The single newline answers the final "Press Enter to exit" prompt.
    options.stdin_text = "\n";
    auto r = RunProcess({VANTRO_BINARY, "login"}, options);
    std::string opened = c.opened;
    // The {url} placeholder is replaced with the server's real login URL, which is only known at
    // run time.
    if (auto at = opened.find("{url}"); at != std::string::npos) opened.replace(at, 5, url);
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.Describe();
    // "Waiting for login" is followed by no dots, because the first status answer already ends the
    // wait.
    EXPECT_EQ(r.out, "  You are not logged in. Let's get you started!\n\n" + opened +
                         "\n  If the browser didn't open, go to:\n  " + url +
                         "\n\n  Waiting for login\n  Login did not complete: " + c.error +
                         "\n\n  Press Enter to exit...")
        << c.name;
    // No report is offered once the login has started.
    for (const auto& req : server.requests()) EXPECT_NE(req.target, "/api/report-error");
    EXPECT_FALSE(std::filesystem::exists(SessionFile()));
  }
}

TEST_F(AccountCommandTest, StatusReportsEachAnswerOfTheService) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    int exit_code;
    std::string out, err_tail;
  };
  // A 401 exits 0 with a hint, while a 500 exits 1 with the error on stderr. A custom_domain is
  // shown in place of the subdomain, and an entry with neither prints nothing before " ->".
  // vpn_only adds [VPN-only], a missing connection count prints 0, and unknown fields are ignored.
  const std::vector<Case> cases = {
      {"rejected token", 401, R"({"message":"nope"})", 0,
       "Not authenticated. Run `vantro login` or check VANTRO_TOKEN.\n", ""},
      {"server error", 500, "oops", 1, "", "Error: GET /api/tunnels: status 500\n"},
      {"none", 200, R"({"tunnels":[]})", 0, "No active tunnels on this account.\n", ""},
      {"three kinds", 200,
       R"({"tunnels":[{"local_addr":"localhost:3000","active_connections":2,"extra":1},)"
       R"({"local_addr":"localhost:4000","subdomain":"ab.example.dev","custom_domain":"shop.example.com","vpn_only":true},)"
       R"({"local_addr":"localhost:5000","subdomain":"cd.example.dev"}]})",
       0,
       "Active tunnels on this account (3):\n"
       "   -> localhost:3000  (2 conns)\n"
       "  https://shop.example.com -> localhost:4000  (0 conns) [VPN-only]\n"
       "  https://cd.example.dev -> localhost:5000  (0 conns)\n",
       ""},
      {"not json", 200, "<html>", 1, "", ""},
  };
  for (const auto& c : cases) {
    Script script;
    script.tunnels = HttpTestReply{c.status, {}, c.body};
    HttpTestServer server(Scripted(script));
    auto options = Options(server.origin());
    options.env["VANTRO_TOKEN"] = "status-token";
    auto r = RunProcess({VANTRO_BINARY, "status"}, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.Describe();
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_TRUE(r.err.ends_with(c.err_tail)) << c.name << "\n" << r.err;
    // Each case makes exactly one request, carrying the token as a bearer header.
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
    EXPECT_EQ(server.requests()[0].Header("Authorization"), "Bearer status-token");
    // The decoder's own message varies, so only its prefix is checked.
    if (c.name == "not json") {
      EXPECT_NE(r.err.find("Error: decode response: "), std::string::npos) << r.err;
    }
  }
  // Without any token nothing is asked.
  HttpTestServer server(Scripted(Script{}));
  // With neither a token nor a session file, status prints its hint and exits 0 without contacting
  // the server.
  auto r = RunProcess({VANTRO_BINARY, "status"}, Options(server.origin()));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Not logged in. Run `vantro login` first, or set VANTRO_TOKEN.\n");
  EXPECT_TRUE(server.requests().empty());
  // An unreachable service is the command's error.
  auto options = Options("http://127.0.0.1:1");
  // Nothing answers on port 1 of the loopback address, so the command's error must name both the
  // origin and the failed GET.
  options.env["VANTRO_TOKEN"] = "status-token";
  auto unreachable = RunProcess({VANTRO_BINARY, "status"}, options);
  EXPECT_EQ(unreachable.exit_code, 1);
  EXPECT_NE(unreachable.err.find(
                "Error: contact http://127.0.0.1:1: Get \"http://127.0.0.1:1/api/tunnels\": "),
            std::string::npos)
      << unreachable.err;
}

}  // namespace
}  // namespace vantro
