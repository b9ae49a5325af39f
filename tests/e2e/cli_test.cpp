// The real vantro executable: help, version, argument checks and error reporting.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "version/build_info.hpp"

namespace vantro {
namespace {

using testing::ProcessOptions;
using testing::RunProcess;
using testing::RunResult;

// Runs the built vantro binary with the given arguments and returns its result; args and opts are
// taken by value, so the variables added here never leak back into a caller's options.
RunResult runVantro(std::vector<std::string> args, ProcessOptions opts = {}) {
  // The binary path becomes argv[0], so the first test argument is seen as the first real
  // argument.
  args.insert(args.begin(), VANTRO_BINARY);
  // The tests must not depend on the developer's environment.
  opts.unset_env.insert(opts.unset_env.end(),
                        {"VANTRO_SITE_ORIGIN", "VANTRO_APP_ORIGIN", "VANTRO_PUBLIC_DOMAIN",
                         "VANTRO_NO_COLOR", "NO_COLOR", "VANTRO_TOKEN", "VANTRO_TOKEN_FILE"});
  // No session file either.
  opts.env.emplace("APPDATA", "/nonexistent/vantro-cli-test");
  // Caps any hang, such as a dialogue waiting for input that never comes, at 30 seconds.
  opts.timeout = std::chrono::seconds(30);
  return RunProcess(args, opts);
}

// Returns the text after the last newline, ignoring one trailing newline: "Error:
// a\nUsage:\n...\nError: a\n" gives "Error: a", text without a newline comes back whole, and
// "a\n\n" gives "" because only one trailing newline is dropped.
std::string lastLine(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// Both the subcommand and the flag must print exactly the build's version string and a newline on
// stdout, with nothing on stderr.
TEST(CLI, VersionLine) {
  const std::string want = version::String(version::Get()) + "\n";
  // Each literal is copied into a std::string so it can go into the argument vector.
  for (const std::string arg : {"version", "--version"}) {
    auto r = runVantro({arg});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.out, want) << arg;
    EXPECT_EQ(r.err, "") << arg;
  }
}

// Command lines that fail: status 1, the parser's report (error line and usage) on stderr, then
// the error once more as the last line.
TEST(CLI, FailuresReportTwiceWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::string usage;  // expected usage line; empty when no usage is shown
  };
  // Wrong argument counts, an unknown flag, a malformed flag value, a command that needs a login
  // and an unknown command; only the last has no subcommand usage to check.
  const std::vector<Case> cases = {
      {{"tcp"}, "accepts 1 arg(s), received 0", "  vantro tcp [port or host:port] [flags]"},
      {{"tcp", "1", "2"},
       "accepts 1 arg(s), received 2",
       "  vantro tcp [port or host:port] [flags]"},
      {{"run"}, "accepts 1 arg(s), received 0", "  vantro run <config.yaml> [flags]"},
      {{"serve", "a", "b"}, "accepts 1 arg(s), received 2", "  vantro serve [directory] [flags]"},
      {{"tcp", "5000", "--frobnicate"},
       "unknown flag: --frobnicate",
       "  vantro tcp [port or host:port] [flags]"},
      {{"http", "3000", "--basic-auth", "nocolon"},
       "--basic-auth must be user:password",
       "  vantro http [URL, port, or host:port] [flags]"},
      // Global flags after the subcommand reach the action, which needs a login first.
      {{"tcp", "5000", "--server", "x", "--pool-size", "2"},
       "not logged in. Run 'vantro login' or 'vantro' to log in",
       "  vantro tcp [port or host:port] [flags]"},
      {{"http", "3000", "--inspector", "-v"},
       "not logged in. Run 'vantro login' or 'vantro' to log in",
       "  vantro http [URL, port, or host:port] [flags]"},
      {{"run", "a.yaml", "b.yaml"},
       "accepts 1 arg(s), received 2",
       "  vantro run <config.yaml> [flags]"},
      {{"nosuchcommand"}, "unknown command \"nosuchcommand\" for \"vantro\"", ""},
  };
  // Keeps the loop from passing vacuously if the table is ever emptied.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // Labels every failure below with the command line that caused it.
    SCOPED_TRACE(fmt::format("vantro {}", fmt::join(c.args, " ")));
    auto r = runVantro(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.out, "");
    // The report opens with the error line, so together with the last-line check the error must
    // appear at least twice.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
    EXPECT_EQ(lastLine(r.err), "Error: " + c.error);
    if (!c.usage.empty()) {
      // The usage line must come right after the "Usage:" heading, on a line of its own.
      EXPECT_NE(r.err.find("\nUsage:\n" + c.usage + "\n"), std::string::npos) << r.err;
    }
  }
}

// The plain help flags, and also flags with no subcommand (verbose, a server URL), all end in root
// help with status 0.
TEST(CLI, RootHelpListsCommandsAndGlobalFlags) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--verbose"}, {"-v", "--server", "x"}}) {
    SCOPED_TRACE(fmt::format("vantro {}", fmt::join(args, " ")));
    auto r = runVantro(args);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        r.out.starts_with("Vantro makes your local projects accessible from the internet.\n"))
        << r.out;
    size_t pos = r.out.find("Available Commands:");
    ASSERT_NE(pos, std::string::npos);
    for (const char* line :
         {"  tcp         Create a TCP tunnel\n", "  http        Create an HTTP-aware tunnel\n",
          "  serve       Serve a static directory through Vantro\n",
          "  run         Run multiple tunnels from one configuration\n",
          "  status      Show tunnel status\n", "  version     Show version\n",
          "  login       Log in to Vantro via browser\n",
          "  logout      Log out and clear saved session\n",
          "  mcp         Run as an MCP server (stdio) for AI clients\n"}) {
      // Each search starts where the previous command was found, so the commands must appear in
      // this order after "Available Commands:"; a missing one leaves pos unchanged so the rest are
      // still checked.
      size_t next = r.out.find(line, pos);
      EXPECT_NE(next, std::string::npos) << "missing or out of order: " << line;
      if (next != std::string::npos) pos = next;
    }
    // Flags are searched in the whole output, so their order is not checked, only their exact text
    // and column alignment.
    for (const char* flag :
         {"      --config string       config file\n",
          "      --server string       Vantro server URL\n",
          "  -v, --verbose             verbose output\n",
          "      --pool-size int       Number of parallel WebSockets (0 = default 4 for "
          "tcp/http/serve; "
          "default 1 per tunnel for run; $VANTRO_POOL_SIZE overrides; max 8)\n",
          "      --log-format string   Log line format on standard error: text or json "
          "($VANTRO_LOG_FORMAT)\n",
          "      --version             version for vantro\n"}) {
      EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
    }
  }
}

// The description and the first examples must open the output; the remaining lines may appear
// anywhere in it.
TEST(CLI, TCPHelp) {
  auto r = runVantro({"tcp", "--help"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(
      r.out.starts_with("Expose a local service through Vantro.\n\nExamples:\n"
                        "  vantro tcp 5000\n  vantro tcp localhost:3000\n"))
      << r.out;
  for (const char* text : {
           "  vantro tcp app:3000 --subdomain myapp            (pins to myapp.vantro.dev)\n",
           "  vantro tcp app:3000 --domain tunnel.example.com  (pins to your custom domain)\n",
           "  vantro tcp 3000 --vpn\n",
           "  -n, --name string           Tunnel label (free-form, shown in dashboard)\n",
           "  -s, --subdomain string      Pin to a subdomain you own (e.g. myapp → "
           "myapp.vantro.dev)\n",
           "  -d, --domain string         Pin to a verified custom domain (Apex plan, e.g. "
           "tunnel.example.com)\n",
           "      --vpn                   VPN-only tunnel (only VPN users can access)\n",
           "      --strict-subdomain      Exit non-zero if --subdomain/--domain isn't reserved "
           "(default: warn + use random)\n",
           "      --metrics-addr string   Serve Prometheus metrics at /metrics on host:port (empty "
           "host: 127.0.0.1)\n",
           "Global Flags:\n",
           "  -v, --verbose             verbose output\n",
       }) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

// The public domain override changes the subdomain example in http help, and the app origin
// override changes the token page address that mcp help shows.
TEST(CLI, HelpTextsFollowThePublicDomainOverride) {
  ProcessOptions opts;
  opts.env = {{"VANTRO_PUBLIC_DOMAIN", "tunnels.test"},
              {"VANTRO_APP_ORIGIN", "http://127.0.0.1:9"}};
  auto r = runVantro({"http", "-h"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.out.find("(e.g. myapp → myapp.tunnels.test)"), std::string::npos) << r.out;

  // Only the text is checked here, not the exit status of mcp help.
  r = runVantro({"mcp", "-h"}, opts);
  EXPECT_NE(r.out.find("http://127.0.0.1:9/tokens"), std::string::npos) << r.out;
}

// A plain-http origin on a non-loopback host stops even the version command, so origin checks run
// before any subcommand.
TEST(CLI, InvalidOriginOverrideStopsTheProgram) {
  ProcessOptions opts;
  opts.env = {{"VANTRO_SITE_ORIGIN", "http://example.com"}};
  auto r = runVantro({"version"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Unlike parser errors, this one appears once, with no usage and no repeat.
  EXPECT_EQ(r.err,
            "Error: VANTRO_SITE_ORIGIN: \"http://example.com\" must use https (plain http is "
            "allowed only on a loopback host)\n");
}

// Without arguments the dialogue starts; "quit" ends it after the Enter prompt.
TEST(CLI, NoArgumentsStartsInteractiveMode) {
  ProcessOptions opts;
  // With a token in the environment the dialogue goes straight to the port prompt, as the expected
  // output shows.
  opts.env = {{"VANTRO_TOKEN", "cli-test-token"}, {"VANTRO_NO_UPDATE", "1"}};
  // "quit" answers the port prompt and the empty line answers "Press Enter to exit".
  opts.stdin_text = "quit\n\n";
  auto r = runVantro({}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // Input is not echoed, so each prompt is followed directly by the next output on the same line,
  // for example "Bye!".
  EXPECT_EQ(r.out, "\n  Vantro v" + version::Version() +
                       "\n  Share your local projects with anyone\n\n"
                       "  Enter local port (example: 3000):   Bye!\n\n  Press Enter to exit...")
      << r.Describe();
  EXPECT_EQ(r.err, "");
}

// Nothing prints colour yet, but help must stay plain text on a terminal and under NO_COLOR.
TEST(CLI, HelpIsPlainTextOnATerminal) {
  // No colour variable, then each of the two colour opt-out variables in turn.
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {}, {{"NO_COLOR", "1"}}, {{"VANTRO_NO_COLOR", "1"}}}) {
    ProcessOptions opts;
    // Requests a terminal for stdout, where colour output would normally be enabled.
    opts.stdout_terminal = true;
    opts.env = env;
    auto r = runVantro({"tcp", "--help"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_TRUE(r.out.starts_with("Expose a local service through Vantro.\n"));
    // Plain text means no ESC byte at all, so no ANSI escape sequence of any kind.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  }
}

}  // namespace
}  // namespace vantro
