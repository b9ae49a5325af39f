// `vantro run --check`: the run file read and its settings resolved from the command line,
// the environment and the file, with nothing started and no login needed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/net_temp_dir.hpp"
#include "support/process.hpp"

namespace vantro {
namespace {

// Two tunnels without pool_size or server, so every setting falls back to its default.
constexpr const char* kTwoTunnels = R"(version: 2
tunnels:
  - name: web
    upstream: 3000
  - name: api
    upstream: localhost:4000
)";

// Two tunnels, one with its own pool size.
constexpr const char* kOneSized = R"(version: 2
server: https://file.example
tunnels:
  - name: web
    upstream: 3000
    pool_size: 2
  - name: api
    upstream: 4000
)";

// A single tunnel, which gives the singular wording of the summary.
constexpr const char* kOneTunnel = R"(version: 2
tunnels:
  - name: web
    upstream: 3000
)";

std::string Valid(int tunnels, const std::string& server, int slots) {
  return "Configuration valid: " + std::to_string(tunnels) +
         (tunnels == 1 ? " tunnel" : " tunnels") + " (server " + server + ", " +
         std::to_string(slots) + " total WebSocket slots)\n";
}

TEST(RunCheckTest, ResolvesServerAndPoolSizes) {
  testing::ScopedTempDir home;
  const std::string two = home.WriteFile("two.yaml", kTwoTunnels);
  const std::string sized = home.WriteFile("sized.yaml", kOneSized);
  const std::string one = home.WriteFile("one.yaml", kOneTunnel);
  // The server expected when no flag, variable or file names one.
  const std::string site = VANTRO_DEFAULT_SITE_ORIGIN;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string out;  // the whole of standard output
    std::string err;  // the end of standard error
  };
  // Slots are the sum of the tunnels' pool sizes. In sized.yaml, web keeps its 2 and api takes the
  // flag, the variable or 1, giving 2+4=6, 2+3=5 or 3. A zero flag leaves both tunnels at 1
  // despite the variable, while a zero variable is an error. The server variable is trimmed, its
  // scheme lowercased and its trailing slash dropped, with the host's case kept.
  const std::vector<Case> cases = {
      {"defaults", {two}, {}, 0, Valid(2, site, 2), ""},
      {"one tunnel", {one}, {}, 0, Valid(1, site, 1), ""},
      {"file pool size wins over the variable",
       {sized},
       {{"VANTRO_POOL_SIZE", "3"}},
       0,
       Valid(2, "https://file.example", 5),
       ""},
      {"flag beats the variable",
       {sized, "--pool-size", "4"},
       {{"VANTRO_POOL_SIZE", "3"}},
       0,
       Valid(2, "https://file.example", 6),
       ""},
      {"a zero flag ignores the variable",
       {two, "--pool-size", "0"},
       {{"VANTRO_POOL_SIZE", "5"}},
       0,
       Valid(2, site, 2),
       ""},
      {"flag out of range",
       {two, "--pool-size", "9"},
       {},
       1,
       "",
       "Error: pool size must be between 1 and 8\n"},
      {"variable not a number",
       {two},
       {{"VANTRO_POOL_SIZE", "four"}},
       1,
       "",
       "Error: VANTRO_POOL_SIZE must be a number from 1 to 8\n"},
      {"variable of zero",
       {two},
       {{"VANTRO_POOL_SIZE", "0"}},
       1,
       "",
       "Error: pool size must be between 1 and 8\n"},
      {"variable beats the file's server",
       {sized},
       {{"VANTRO_SERVER_URL", " HTTPS://Env.example:8443/ "}},
       0,
       Valid(2, "https://Env.example:8443", 3),
       ""},
      {"flag beats both",
       {sized, "--server", "http://127.0.0.1:9"},
       {{"VANTRO_SERVER_URL", "https://env.example"}},
       0,
       Valid(2, "http://127.0.0.1:9", 3),
       ""},
      {"an empty flag means the default",
       {sized, "--server", ""},
       {{"VANTRO_SERVER_URL", "https://env.example"}},
       0,
       Valid(2, site, 3),
       ""},
      {"a server without a scheme",
       {two, "--server", "edge.example"},
       {},
       1,
       "",
       "Error: server must be an HTTP(S) origin URL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {VANTRO_BINARY, "run", "--check"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::ProcessOptions options;
    options.env = c.env;
    options.env["HOME"] = home.path();  // no session token anywhere
    options.env["VANTRO_NO_UPDATE"] = "1";
    // Variables the case does not set are removed from the inherited environment, so the runner's
    // own settings cannot change the results.
    for (const char* name : {"VANTRO_TOKEN", "VANTRO_TOKEN_FILE", "VANTRO_POOL_SIZE",
                             "VANTRO_SERVER_URL", "VANTRO_SITE_ORIGIN"}) {
      if (!c.env.contains(name)) options.unset_env.push_back(name);
    }
    const auto r = testing::RunProcess(argv, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    EXPECT_EQ(r.out, c.out);
    // Only the end of standard error is compared, so an empty expectation matches any output.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
  }
}

// Without --check the tunnels need a session token, and a missing one is told before any
// network use.
TEST(RunCheckTest, RunningTheTunnelsNeedsAToken) {
  testing::ScopedTempDir home;
  testing::ProcessOptions options;
  // HOME and APPDATA both point at the fresh empty directory, so the client finds no session
  // there.
  options.env = {{"HOME", home.path()}, {"APPDATA", home.path()}, {"VANTRO_NO_UPDATE", "1"}};
  options.unset_env = {"VANTRO_TOKEN", "VANTRO_TOKEN_FILE"};
  const auto r =
      testing::RunProcess({VANTRO_BINARY, "run", home.WriteFile("one.yaml", kOneTunnel)}, options);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // The error names the session file under the temporary home and is followed by the usage text.
  EXPECT_TRUE(r.err.starts_with("Error: load Vantro token: open " + home.path() +
                                "/vantro/session: no such file or directory\nUsage:"))
      << r.err;
  // Nothing at all goes to standard output on this failure.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vantro
