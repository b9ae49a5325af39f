/*
 * Drives the whole command line through ExecuteCommandLine with actions that only record their
 * arguments. It checks flag parsing, argument counts, errors with usage text, and help output.
 * Capture gives each run in-memory stdout and stderr, so tests compare exactly what was printed.
 * Because the actions do no work, calls.command shows whether parsing reached an action at all.
 * The last tests build small Command trees by hand to check help layout.
 */
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "cli/root_command.hpp"

namespace vantro::cli {
namespace {

// Collects what a command writes to its console.
class Capture {
 public:
  Capture() {
    // open_memstream grows its buffer itself and updates the pointer and length only on fflush or
    // fclose, which is why the readers below flush first.
    out_ = ::open_memstream(&out_buf_, &out_len_);
    err_ = ::open_memstream(&err_buf_, &err_len_);
  }
  ~Capture() {
    // The streams are closed before the buffers are freed, because fclose is the last write into
    // them.
    std::fclose(out_);
    std::fclose(err_);
    std::free(out_buf_);
    std::free(err_buf_);
  }
  // Capture keeps owning both streams, so the Console must not outlive it.
  Console console() const { return {out_, err_}; }
  std::string out() {
    std::fflush(out_);
    return {out_buf_, out_len_};
  }
  std::string err() {
    std::fflush(err_);
    return {err_buf_, err_len_};
  }

 private:
  std::FILE* out_;
  std::FILE* err_;
  char* out_buf_ = nullptr;
  char* err_buf_ = nullptr;
  size_t out_len_ = 0;
  size_t err_len_ = 0;
};

// Records what each action was called with.
struct Calls {
  // Empty until some action runs. The loops reset the whole struct with {} before each case.
  std::optional<GlobalOptions> global;
  std::string command;
  TCPCommandOptions tcp;
  HTTPCommandOptions http;
  ServeCommandOptions serve;
  RunCommandOptions run;
};

// Every action writes into the same Calls by reference, so calls must outlive the returned
// actions. Each action returns Ok(), so success depends only on parsing.
CommandActions recordingActions(Calls& calls) {
  // name is copied into each lambda, so status, login, logout and mcp each record their own
  // command name.
  auto simple = [&calls](std::string name) {
    return [&calls, name](const GlobalOptions& g) -> Status {
      calls.global = g;
      calls.command = name;
      return Ok();
    };
  };
  return CommandActions{
      .tcp = [&calls](const GlobalOptions& g, const TCPCommandOptions& o) -> Status {
        calls.global = g;
        calls.command = "tcp";
        calls.tcp = o;
        return Ok();
      },
      .http = [&calls](const GlobalOptions& g, const HTTPCommandOptions& o) -> Status {
        calls.global = g;
        calls.command = "http";
        calls.http = o;
        return Ok();
      },
      .serve = [&calls](const GlobalOptions& g, const ServeCommandOptions& o) -> Status {
        calls.global = g;
        calls.command = "serve";
        calls.serve = o;
        return Ok();
      },
      .run = [&calls](const GlobalOptions& g, const RunCommandOptions& o) -> Status {
        calls.global = g;
        calls.command = "run";
        calls.run = o;
        return Ok();
      },
      .status = simple("status"),
      .login = simple("login"),
      .logout = simple("logout"),
      .mcp = simple("mcp"),
  };
}

class CommandTreeTest : public ::testing::Test {
 protected:
  // Fresh recording actions are made per run, but the fixture's Capture is shared, so output from
  // earlier runs within one test accumulates.
  Status run(std::vector<std::string> args) {
    return ExecuteCommandLine(args, recordingActions(calls), capture.console());
  }
  Calls calls;
  Capture capture;
};

TEST_F(CommandTreeTest, GlobalFlagsBeforeOrAfterTheSubcommand) {
  // The same options appear in three orders, with globals before, after or around the subcommand,
  // in both --flag value and --flag=value forms, and all must parse identically.
  const std::vector<std::vector<std::string>> lines = {
      {"tcp", "5000", "--server", "wss://edge.test", "--pool-size", "2", "-v", "--config", "c.yml"},
      {"--server", "wss://edge.test", "--pool-size=2", "tcp", "-v", "5000", "--config=c.yml"},
      {"-v", "--config", "c.yml", "tcp", "--server=wss://edge.test", "--pool-size", "2", "5000"},
  };
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(line, " ")));
    // Cleared per line, so a value left over from the previous line cannot make this one pass.
    calls = {};
    ASSERT_TRUE(run(line).has_value()) << capture.err();
    ASSERT_EQ(calls.command, "tcp");
    EXPECT_EQ(calls.tcp.target, "5000");
    EXPECT_EQ(calls.global->server, "wss://edge.test");
    EXPECT_TRUE(calls.global->server_changed);
    EXPECT_EQ(calls.global->pool_size, 2);
    EXPECT_TRUE(calls.global->pool_size_changed);
    EXPECT_TRUE(calls.global->verbose);
    EXPECT_EQ(calls.global->config, "c.yml");
  }
}

TEST_F(CommandTreeTest, ChangedMeansGivenNotNonDefault) {
  ASSERT_TRUE(run({"run", "tunnels.yaml"}).has_value());
  EXPECT_FALSE(calls.global->server_changed);
  EXPECT_FALSE(calls.global->pool_size_changed);

  // An empty server and a zero pool size still count as changed, because the flags were given.
  ASSERT_TRUE(run({"run", "tunnels.yaml", "--pool-size", "0", "--server", ""}).has_value());
  EXPECT_TRUE(calls.global->pool_size_changed);
  EXPECT_TRUE(calls.global->server_changed);
  EXPECT_EQ(calls.global->pool_size, 0);
  EXPECT_EQ(calls.global->server, "");
}

TEST_F(CommandTreeTest, TCPFlags) {
  ASSERT_TRUE(run({"tcp", "-n", "label", "-s", "myapp", "-d", "t.example.com", "--vpn",
                   "--strict-subdomain", "localhost:3000"})
                  .has_value());
  ASSERT_EQ(calls.command, "tcp");
  EXPECT_EQ(calls.tcp.target, "localhost:3000");
  EXPECT_EQ(calls.tcp.name, "label");
  EXPECT_EQ(calls.tcp.subdomain, "myapp");
  EXPECT_EQ(calls.tcp.domain, "t.example.com");
  EXPECT_TRUE(calls.tcp.vpn);
  EXPECT_TRUE(calls.tcp.strict_subdomain);
  EXPECT_FALSE(calls.global->verbose);

  // --vpn=false turns the bool off, and --name= sets an empty name rather than taking the next
  // word as its value.
  ASSERT_TRUE(run({"tcp", "--vpn=false", "--name=", "1"}).has_value());
  EXPECT_FALSE(calls.tcp.vpn);
  EXPECT_EQ(calls.tcp.name, "");
  EXPECT_EQ(calls.tcp.target, "1");
}

TEST_F(CommandTreeTest, HTTPResolvesInspectorAndBasicAuth) {
  struct Case {
    std::vector<std::string> flags;
    std::string inspector;
    std::string user;
    std::string password;
  };
  const std::vector<Case> cases = {
      {{}, "", "", ""},
      {{"--inspector"}, "127.0.0.1:4040", "", ""},
      {{"--inspector-addr", ":5555"}, ":5555", "", ""},
      {{"--basic-auth", "a:b:c"}, "", "a", "b:c"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    std::vector<std::string> line = {"http", "https://localhost:8443"};
    line.insert(line.end(), c.flags.begin(), c.flags.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(line, " ")));
    calls = {};
    ASSERT_TRUE(run(line).has_value()) << capture.err();
    ASSERT_EQ(calls.command, "http");
    EXPECT_EQ(calls.http.upstream, "https://localhost:8443");
    EXPECT_EQ(calls.http.inspector_addr, c.inspector);
    EXPECT_EQ(calls.http.basic_auth_user, c.user);
    EXPECT_EQ(calls.http.basic_auth_password, c.password);
  }

  ASSERT_TRUE(run({"http", "3000", "--host", "internal", "-n", "x", "-s", "sub", "-d", "d.test",
                   "--strict-subdomain"})
                  .has_value());
  EXPECT_EQ(calls.http.host, "internal");
  EXPECT_EQ(calls.http.name, "x");
  EXPECT_EQ(calls.http.subdomain, "sub");
  EXPECT_EQ(calls.http.domain, "d.test");
  EXPECT_TRUE(calls.http.strict_subdomain);
}

// --metrics-addr reaches the action of every tunnel command as given; without it, nothing.
TEST_F(CommandTreeTest, MetricsAddrReachesEveryTunnelCommand) {
  const std::vector<std::vector<std::string>> lines = {
      {"tcp", "5000"}, {"http", "3000"}, {"serve", "./site"}, {"run", "tunnels.yaml"}};
  for (const auto& base : lines) {
    // With the empty value the flag is left off the line, and the action must then receive an
    // empty metrics_addr.
    for (const std::string addr : {"", ":9100"}) {
      std::vector<std::string> line = base;
      if (!addr.empty()) line.insert(line.end(), {"--metrics-addr", addr});
      SCOPED_TRACE(fmt::format("{}", fmt::join(line, " ")));
      calls = {};
      ASSERT_TRUE(run(line).has_value()) << capture.err();
      ASSERT_EQ(calls.command, base[0]);
      // Reads the metrics_addr of whichever options struct the action for base[0] filled.
      const std::string& got = base[0] == "tcp"     ? calls.tcp.metrics_addr
                               : base[0] == "http"  ? calls.http.metrics_addr
                               : base[0] == "serve" ? calls.serve.metrics_addr
                                                    : calls.run.metrics_addr;
      EXPECT_EQ(got, addr);
    }
  }
}

TEST_F(CommandTreeTest, BadBasicAuthStopsBeforeTheAction) {
  auto st = run({"http", "3000", "--basic-auth", "nocolon"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "--basic-auth must be user:password");
  // The check fails before any action runs, so nothing was recorded, and stderr holds the error
  // followed by the http usage.
  EXPECT_EQ(calls.command, "");
  EXPECT_TRUE(capture.err().starts_with(
      "Error: --basic-auth must be user:password\nUsage:\n  vantro http [URL, port, or host:port] "
      "[flags]\n"))
      << capture.err();
}

TEST_F(CommandTreeTest, ServeFlags) {
  ASSERT_TRUE(run({"serve", "./site", "--precompressed", "br", "--precompressed", "gzip", "--spa",
                   "--cache-control", "max-age=60", "--basic-auth", "u:p", "--inspector",
                   "--strict-subdomain", "-s", "docs"})
                  .has_value())
      << capture.err();
  ASSERT_EQ(calls.command, "serve");
  EXPECT_EQ(calls.serve.directory, "./site");
  // Repeated --precompressed flags append in the order given.
  EXPECT_EQ(calls.serve.precompressed, (std::vector<std::string>{"br", "gzip"}));
  EXPECT_TRUE(calls.serve.spa);
  EXPECT_EQ(calls.serve.cache_control, "max-age=60");
  EXPECT_EQ(calls.serve.basic_auth_user, "u");
  EXPECT_EQ(calls.serve.basic_auth_password, "p");
  EXPECT_EQ(calls.serve.inspector_addr, "127.0.0.1:4040");
  EXPECT_TRUE(calls.serve.strict_subdomain);
  EXPECT_EQ(calls.serve.subdomain, "docs");

  // One occurrence with commas gives the list two occurrences give: the runner receives the
  // normalised static options.
  ASSERT_TRUE(run({"serve", "dir", "--precompressed", "br,gzip"}).has_value());
  EXPECT_EQ(calls.serve.precompressed, (std::vector<std::string>{"br", "gzip"}));
}

TEST_F(CommandTreeTest, RunCheckFlag) {
  ASSERT_TRUE(run({"run", "--check", "tunnels.yaml"}).has_value());
  ASSERT_EQ(calls.command, "run");
  EXPECT_EQ(calls.run.config_path, "tunnels.yaml");
  EXPECT_TRUE(calls.run.check);
}

TEST_F(CommandTreeTest, ArgumentCounts) {
  struct Case {
    std::vector<std::string> line;
    std::string error;  // empty: the action runs
  };
  // After the subcommand, every non-flag word counts as an argument, command names included. tcp,
  // http, serve and run need exactly one, while status, login, logout and mcp accept any number.
  const std::vector<Case> cases = {
      {{"tcp"}, "accepts 1 arg(s), received 0"},
      {{"tcp", "1", "2"}, "accepts 1 arg(s), received 2"},
      {{"tcp", "1", "http"}, "accepts 1 arg(s), received 2"},  // later command names are words
      {{"http"}, "accepts 1 arg(s), received 0"},
      {{"serve", "a", "b", "c"}, "accepts 1 arg(s), received 3"},
      {{"run"}, "accepts 1 arg(s), received 0"},
      {{"tcp", "--", "--server"}, ""},
      {{"status", "a", "b"}, ""},
      {{"login", "x"}, ""},
      {{"logout", "x", "y"}, ""},
      {{"mcp", "z"}, ""},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.line, " ")));
    calls = {};
    auto st = run(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(calls.command, c.line[0]);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(calls.command, "");
    }
  }
  // After --, a word shaped like a global flag becomes the target and leaves server unchanged.
  ASSERT_TRUE(run({"tcp", "--", "--server"}).has_value());
  EXPECT_EQ(calls.tcp.target, "--server");
  EXPECT_FALSE(calls.global->server_changed);
}

TEST_F(CommandTreeTest, ParseErrors) {
  struct Case {
    std::vector<std::string> line;
    std::string error;
    std::string usage;  // first usage line printed with the error
  };
  // The usage printed belongs to the command being parsed when the error occurred. Under tcp,
  // --version and --inspector are reported as unknown flags.
  const std::vector<Case> cases = {
      {{"tcp", "--bogus", "1"},
       "unknown flag: --bogus",
       "  vantro tcp [port or host:port] [flags]"},
      {{"tcp", "1", "-x"}, "unknown shorthand flag: 'x' in -x", "  vantro tcp"},
      {{"--bogus=1"}, "unknown flag: --bogus", "  vantro [command]"},
      {{"tcp", "1", "--version"}, "unknown flag: --version", "  vantro tcp"},
      {{"tcp", "1", "--inspector"}, "unknown flag: --inspector", "  vantro tcp"},
      {{"tcp", "1", "--pool-size", "many"},
       "invalid argument \"many\" for \"--pool-size\" flag",
       "  vantro tcp"},
      {{"http", "1", "--name"}, "flag needs an argument: --name", "  vantro http"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.line, " ")));
    // Each case gets its own Capture, so stderr holds only this case's error and starts_with can
    // anchor at the beginning.
    Capture cap;
    calls = {};
    auto st = ExecuteCommandLine(c.line, recordingActions(calls), cap.console());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(calls.command, "");
    EXPECT_TRUE(cap.err().starts_with("Error: " + c.error + "\nUsage:\n" + c.usage)) << cap.err();
    EXPECT_EQ(cap.out(), "");
  }
}

TEST_F(CommandTreeTest, UnknownCommand) {
  auto st = run({"tunnel", "5000"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unknown command \"tunnel\" for \"vantro\"");
  EXPECT_EQ(calls.command, "");
  // An unknown command prints only a pointer to --help, not a usage block.
  EXPECT_EQ(capture.err(),
            "Error: unknown command \"tunnel\" for \"vantro\"\nRun 'vantro --help' for usage.\n");
}

TEST_F(CommandTreeTest, HelpWinsOverArgumentChecks) {
  const std::vector<std::vector<std::string>> lines = {
      {"tcp", "--help"}, {"tcp", "-h", "1", "2"}, {"-h", "tcp"}, {"--server", "x", "tcp", "-h"}};
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(line, " ")));
    Capture cap;
    calls = {};
    ASSERT_TRUE(ExecuteCommandLine(line, recordingActions(calls), cap.console()).has_value());
    EXPECT_EQ(calls.command, "");
    EXPECT_TRUE(cap.out().starts_with("Expose a local service through Vantro.\n")) << cap.out();
    EXPECT_EQ(cap.err(), "");
  }
}

TEST_F(CommandTreeTest, RootWithoutSubcommandShowsHelp) {
  // Global flags alone are parsed, but with no subcommand the root's help is printed instead of
  // any action.
  ASSERT_TRUE(run({"--verbose", "--server", "x"}).has_value());
  EXPECT_EQ(calls.command, "");
  EXPECT_TRUE(capture.out().starts_with(
      "Vantro makes your local projects accessible from the internet.\n\nUsage:\n  vantro "
      "[command]\n"))
      << capture.out();
}

TEST(CommandTree, SubcommandsInOrder) {
  GlobalOptions global;
  // Only the order of root.commands is read here; no command line is executed.
  const Command root = rootCmd(global, DefaultCommandActions());
  std::vector<std::string> names;
  for (const auto& c : root.commands) names.push_back(c.name());
  EXPECT_EQ(names, (std::vector<std::string>{"tcp", "http", "serve", "run", "status", "version",
                                             "login", "logout", "mcp"}));
}

TEST(HelpText, FlagColumnsAndSections) {
  bool b = false;
  std::string s;
  int i = 0;
  Command root;
  root.use = "app";
  root.short_help = "App";
  root.global = {{"level", 0, &i, "how much"}};
  Command sub;
  sub.use = "go <where>";
  sub.short_help = "Go somewhere";
  sub.flags = {{"fast", 'f', &b, "go fast"}, {"via", 0, &s, "route"}};
  sub.run = [](const std::vector<std::string>&, const Console&) { return Ok(); };
  root.commands.push_back(sub);

  // Each section pads its flag column separately. In Flags, the longest entry "    --via string"
  // (16 characters) plus three spaces puts descriptions at column 19, while Global Flags aligns to
  // "    --level int" at 15 + 3 = 18. Bool flags show no type name, and a -h, --help line is
  // added.
  EXPECT_EQ(renderHelp(root.commands[0], root),
            "Go somewhere\n"
            "\n"
            "Usage:\n"
            "  app go <where> [flags]\n"
            "\n"
            "Flags:\n"
            "  -f, --fast         go fast\n"
            "      --via string   route\n"
            "  -h, --help         help for go\n"
            "\n"
            "Global Flags:\n"
            "      --level int   how much\n");
  // The root usage lists its own global flags under Flags, with --help padded to the width of "
  // --level int" plus three, 18 characters.
  EXPECT_EQ(renderUsage(root, root),
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  go          Go somewhere\n"
            "\n"
            "Flags:\n"
            "      --level int   how much\n"
            "  -h, --help        help for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
}

TEST(HelpText, ExamplesAlignRemarks) {
  // Remarks start two spaces after the longest example that has one ("a 1 --long", 10 characters,
  // so column 12). An example without a remark gets no padding, and the block ends without a
  // newline.
  EXPECT_EQ(formatExamples({{"a 1", ""}, {"a 1 --long", "(one)"}, {"a 2", "(two)"}}),
            "Examples:\n"
            "  a 1\n"
            "  a 1 --long  (one)\n"
            "  a 2         (two)");
}

}  // namespace
}  // namespace vantro::cli
