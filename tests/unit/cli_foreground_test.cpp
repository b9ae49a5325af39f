// The foreground commands' settings and helpers.
#include <gtest/gtest.h>

#include "cli/foreground.hpp"
#include "config/endpoints.hpp"
#include "support/net_env_guard.hpp"
#include "support/net_temp_dir.hpp"

namespace vantro::cli {
namespace {

using namespace std::chrono_literals;

TEST(ParseLocalAddr, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3000", "localhost:3000"},       {"  http://localhost:8080/ ", "localhost:8080"},
      {"https://app:443//", "app:443"}, {"app", "localhost:app"},
      {"myhost:5000", "myhost:5000"},   {"+80", "localhost:80"},
      {"-1", "localhost:-1"},           {"http://https://x:1", "x:1"},
      {"[::1]:8080", "[::1]:8080"},
  };
  // The loop has no case names, so streaming the input onto the expectation is what identifies the
  // failing row.
  for (const auto& [in, want] : cases) EXPECT_EQ(parseLocalAddr(in), want) << in;
}

TEST(NextReconnectBackoff, DoublesUpToThirtySeconds) {
  std::vector<std::chrono::nanoseconds> seen;
  // Each pass records the pause before asking for the next one. 3 s doubles to 6, 12 and 24;
  // doubling 24 would give 48, which is held at 30, and 30 then stays at 30.
  std::chrono::nanoseconds d = 3s;
  for (int i = 0; i < 6; ++i) {
    seen.push_back(d);
    d = nextReconnectBackoff(d);
  }
  EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{3s, 6s, 12s, 24s, 30s, 30s}));
}

// Every test here starts from the same environment. APPDATA and HOME point at a fresh temporary
// directory, and the token comes only from VANTRO_TOKEN as "tok". Neither a token file nor a
// server URL is set by the environment, so no settings from the machine running the tests can
// reach the loader.
class LoadClientConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("APPDATA", dir_.path());
    env_.Set("HOME", dir_.path());
    env_.Set("VANTRO_TOKEN_FILE", std::nullopt);
    env_.Set("VANTRO_TOKEN", "tok");
    env_.Set("VANTRO_SERVER_URL", std::nullopt);
  }
  testing::EnvGuard env_;
  testing::ScopedTempDir dir_;
};

// The server URL comes from the first source that gives one: the flag, then the config file, then
// VANTRO_SERVER_URL, and config::SiteOrigin() when none does. The second row shows the file
// winning over the environment.
TEST_F(LoadClientConfigTest, ServerURLPrecedence) {
  const std::string file =
      dir_.WriteFile("legacy.yaml",
                     "client:\n  server_url: https://file.example\n  pool_size: 3\n"
                     "  session_token: from-file\n  ping_interval: 15s\n");
  struct Case {
    std::string flag, config_file;
    std::optional<std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://flag.example", file, "https://env.example", "https://flag.example"},
      {"", file, "https://env.example", "https://file.example"},
      {"", "", "https://env.example", "https://env.example"},
      {"", "", std::nullopt, config::SiteOrigin()},
  };
  for (const auto& c : cases) {
    // This is set on every pass because the last row needs the variable removed, not left over
    // from the row before.
    env_.Set("VANTRO_SERVER_URL", c.env);
    GlobalOptions global;
    global.server = c.flag;
    global.config = c.config_file;
    auto cfg = loadClientConfig(global);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->ServerURL, c.want);
    // The file has a session_token in every row, yet the token still comes from the environment.
    EXPECT_EQ(cfg->SessionToken, "tok") << "never from the file";
  }
}

// A pool-size flag of zero or below counts as unset, so the file's 3 is used, while a flag of 5
// wins. The ping_interval comes from the file, and the connection timeout, which the file lacks,
// comes out as 10 s.
TEST_F(LoadClientConfigTest, PoolSizeAndFileSettings) {
  const std::string file =
      dir_.WriteFile("legacy.yaml", "client:\n  pool_size: 3\n  ping_interval: 15s\n");
  for (const auto& [flag, want] :
       std::vector<std::pair<int, std::int64_t>>{{0, 3}, {-2, 3}, {5, 5}}) {
    GlobalOptions global;
    global.config = file;
    global.pool_size = flag;
    auto cfg = loadClientConfig(global);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->PoolSize, want) << flag;
    EXPECT_EQ(cfg->PingInterval, 15s);
    EXPECT_EQ(cfg->ConnectionTimeout, 10s);
  }
}

// A stored file's bare number counts nanoseconds; no ping period goes below one second.
TEST_F(LoadClientConfigTest, ShortPingIntervalsAreRaisedWithOneWarning) {
  // Each case holds the raw value written to the file, the period expected after loading, and the
  // exact stderr text.
  struct Case {
    std::string value;
    std::chrono::nanoseconds want;
    std::string warning;
  };
  // Values under one second are replaced by 1 s and named in the warning in their own units, so
  // the bare "5" shows as 5ns. Exactly "1s" is accepted silently, so the one-second bound is
  // inclusive.
  const std::vector<Case> cases = {
      {"5", 1s, "Warning: ping_interval 5ns is too short; using 1s\n"},
      {"999ms", 1s, "Warning: ping_interval 999ms is too short; using 1s\n"},
      {"0s", 1s, "Warning: ping_interval 0s is too short; using 1s\n"},
      {"1s", 1s, ""},
      {"45s", 45s, ""},
  };
  ASSERT_EQ(cases.size(), 5u);
  for (const auto& c : cases) {
    GlobalOptions global;
    // Every case overwrites the same file name, so each load sees only that case's value.
    global.config = dir_.WriteFile("legacy.yaml", "client:\n  ping_interval: " + c.value + "\n");
    ::testing::internal::CaptureStderr();
    auto cfg = loadClientConfig(global);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->PingInterval, c.want) << c.value;
    EXPECT_EQ(err, c.warning) << c.value;
  }
}

TEST_F(LoadClientConfigTest, Failures) {
  GlobalOptions global;
  global.config = dir_.path() + "/missing.yaml";
  auto missing = loadClientConfig(global);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to read config file: "))
      << missing.error().message();

  // A server URL that cannot work is refused before anything else happens.
  global.config.clear();
  global.server = "http://[bad";
  auto bad_server = loadClientConfig(global);
  ASSERT_FALSE(bad_server);
  EXPECT_EQ(bad_server.error().message(),
            R"(invalid server URL: parse "http://[bad": missing ']' in host)");

  // With the token variable also removed and no token file set, nothing supplies a token. A
  // default GlobalOptions also drops the bad server flag, which leaves the login message as the
  // only error.
  env_.Set("VANTRO_TOKEN", std::nullopt);
  auto anonymous = loadClientConfig(GlobalOptions{});
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message(), "not logged in. Run 'vantro login' or 'vantro' to log in");
}

}  // namespace
}  // namespace vantro::cli
