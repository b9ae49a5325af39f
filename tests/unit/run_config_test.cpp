// The run configuration file: strict reading, normalisation, every validation failure and the
// credentials read from the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/run_config.hpp"
#include "support/net_env_guard.hpp"
#include "support/net_temp_dir.hpp"

namespace vantro::config {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::ScopedTempDir;

// Environment variable named by basic_auth_env in these tests; the fixture constructor unsets it,
// so each test starts without credentials unless it sets them.
constexpr char kAuthVar[] = "VANTRO_RUN_CONFIG_TEST_AUTH";

// "{root}" in a file stands for a directory that exists, "{file}" for a plain file in it.
class RunConfigTest : public ::testing::Test {
 protected:
  // Writes index.html into the temporary directory so that "{file}" names a plain file, then
  // clears the credentials variable.
  RunConfigTest() {
    file_ = dir_.WriteFile("index.html", "<p>hi</p>");
    env_.Set(kAuthVar, std::nullopt);
  }

  // Replaces every occurrence of "{root}" with the temporary directory path, then every "{file}".
  // Example: "root: {root}/missing" becomes the directory path followed by "/missing".
  std::string Expand(std::string yaml) const {
    for (const auto& [marker, value] : {std::pair{"{root}", dir_.path()}, {"{file}", file_}}) {
      for (auto at = yaml.find(marker); at != std::string::npos; at = yaml.find(marker)) {
        yaml.replace(at, std::string_view(marker).size(), value);
      }
    }
    return yaml;
  }

  Result<RunConfig> Load(const std::string& yaml) {
    // Each call overwrites run.yaml in the same temporary directory and loads it by path, so a
    // case never sees an earlier case's text.
    return LoadRunConfig(dir_.WriteFile("run.yaml", Expand(yaml)));
  }

  // The error text of a load that must fail.
  std::string LoadError(const std::string& yaml) {
    auto loaded = Load(yaml);
    if (loaded) {
      // On an unexpected success this records a failure and returns an empty string, so the
      // caller's comparison with the expected text fails as well.
      ADD_FAILURE() << "loaded without error:\n" << yaml;
      return "";
    }
    return loaded.error().message();
  }

  // One named failing load; the error text is compared exactly after placeholder expansion.
  struct ErrorCase {
    std::string name;
    std::string yaml;
    std::string error;
  };

  void ExpectLoadErrors(const std::vector<ErrorCase>& cases) {
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The expected text is expanded too, so messages that quote paths can be written with
      // "{root}".
      EXPECT_EQ(LoadError(c.yaml), Expand(c.error));
    }
  }

  // Holds run.yaml, the static roots and index.html for the length of one test.
  ScopedTempDir dir_;
  std::string file_;
  // Sets or unsets environment variables such as kAuthVar for this test.
  EnvGuard env_;
};

TEST_F(RunConfigTest, LoadsEveryKeyInNormalisedForm) {
  env_.Set(kAuthVar, "alice:s3cret");
  auto loaded = Load(R"(version: 2
server: "  HTTPS://Edge.example.com:8443/  "
inspector_addr: " 127.0.0.1:4040 "
tunnels:
  - name: "  api  "
    subdomain: " api-dev "
    domain: " api.example.org "
    pool_size: 3
    strict_subdomain: yes
    upstream: 3000
    host: " api.internal "
    basic_auth_env: " VANTRO_RUN_CONFIG_TEST_AUTH "
    allow_cidrs: ["10.0.0.1/8", " 2001:db8::1/32 "]
    rate_limit:
      requests: 100
      window: 1m30s
  - name: site
    static:
      root: " {root} "
      spa: on
      cache_control: public, max-age=60
      precompressed: ["gzip, br"]
)");
  ASSERT_TRUE(loaded) << loaded.error().message();

  RunConfig want;
  want.Version = 2;
  // Only the scheme is lower-cased; "Edge" keeps its capital.
  want.Server = "https://Edge.example.com:8443";
  want.InspectorAddr = "127.0.0.1:4040";
  RunTunnelConfig& api = want.Tunnels.emplace_back();
  api.Name = "api";
  api.Subdomain = "api-dev";
  api.Domain = "api.example.org";
  api.PoolSize = 3;
  api.StrictSubdomain = true;
  api.Upstream = "localhost:3000";
  api.Host = "api.internal";
  api.BasicAuthEnv = kAuthVar;
  // Host bits past the prefix are zeroed, and for IPv6 "2001:db8::1/32" becomes "2001:db8::/32".
  api.AllowCIDRs = {"10.0.0.0/8", "2001:db8::/32"};
  api.RateLimit = RateLimitConfig{.Requests = 100, .Window = 90s};
  RunTunnelConfig& site = want.Tunnels.emplace_back();
  site.Name = "site";
  site.Static = StaticConfig{.Root = dir_.path(),
                             .SPA = true,
                             .CacheControl = "public, max-age=60",
                             .Precompressed = {"gzip", "br"}};
  // The whole record is compared, so any field that is parsed or normalised differently fails
  // here.
  EXPECT_EQ(*loaded, want);

  // The credentials come from the environment, never from the record.
  auto credentials = loaded->Tunnels[0].ResolveBasicAuth();
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->user, "alice");
  EXPECT_EQ(credentials->password, "s3cret");

  // A normalised record is a fixed point.
  RunConfig again = *loaded;
  // Running NormalizeAndValidate on a normalised record must succeed and change nothing.
  ASSERT_TRUE(again.NormalizeAndValidate());
  EXPECT_EQ(again, *loaded);
}

TEST_F(RunConfigTest, AbsentAndNullValuesLeaveTheDefaults) {
  // Three tails must give the same defaults: no extra keys, every optional key written with an
  // empty or null value, and a trailing document holding only a comment.
  for (const std::string tail : {"", R"(
    subdomain:
    pool_size:
    strict_subdomain: ~
    static: null
    rate_limit:
    allow_cidrs:
    host:
)",
                                 "\n---\n# an empty second document is no document\n"}) {
    SCOPED_TRACE(tail);
    auto loaded = Load(
        "version: 2\nserver:\ninspector_addr: ~\ntunnels:\n  - name: web\n"
        "    upstream: http://LOCALHOST:8080/" +
        tail);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Server, "");
    EXPECT_EQ(loaded->InspectorAddr, "");
    ASSERT_EQ(loaded->Tunnels.size(), 1u);
    const RunTunnelConfig& t = loaded->Tunnels[0];
    // An HTTP upstream keeps the host's case ("LOCALHOST") but loses its trailing slash.
    EXPECT_EQ(t.Upstream, "http://LOCALHOST:8080");
    EXPECT_EQ(t.PoolSize, 0);
    EXPECT_FALSE(t.StrictSubdomain);
    EXPECT_FALSE(t.Static);
    EXPECT_FALSE(t.RateLimit);
    EXPECT_TRUE(t.AllowCIDRs.empty());
    EXPECT_EQ(t.Subdomain, "");
    EXPECT_EQ(t.Host, "");
    // With no basic_auth_env, resolving still succeeds, with an empty user and password.
    auto credentials = t.ResolveBasicAuth();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->user, "");
    EXPECT_EQ(credentials->password, "");
  }
}

// An absent precompressed key or an empty list gives no formats. Entries are split at commas and
// trimmed, and their order is kept. spa and cache_control default to false and empty.
TEST_F(RunConfigTest, StaticDefaultsAndPrecompressedForms) {
  struct Case {
    std::string precompressed;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"precompressed: []", {}},
      {"precompressed: [br,gzip]", {"br", "gzip"}},
      {"precompressed: [\"br,gzip\"]", {"br", "gzip"}},
      {"precompressed: [\" gzip \", br]", {"gzip", "br"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.precompressed);
    auto loaded =
        Load("version: 2\ntunnels:\n  - name: s\n    static:\n      root: {root}\n      " +
             c.precompressed + "\n");
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(loaded->Tunnels[0].Static);
    const StaticConfig& s = *loaded->Tunnels[0].Static;
    EXPECT_FALSE(s.SPA);
    EXPECT_EQ(s.CacheControl, "");
    EXPECT_EQ(s.Precompressed, c.want);
  }
}

TEST_F(RunConfigTest, BooleansFollowYaml11) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> accepted = {
      {"true", true}, {"True", true}, {"TRUE", true}, {"yes", true},    {"Yes", true},
      {"on", true},   {"ON", true},   {"y", true},    {"false", false}, {"no", false},
      {"No", false},  {"off", false}, {"Off", false}, {"n", false},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    auto loaded = Load(
        "version: 2\ntunnels:\n  - name: a\n    upstream: 80\n    strict_subdomain: " + c.text +
        "\n");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Tunnels[0].StrictSubdomain, c.want);
  }

  // The error gives the line and column of the offending value, its path in the record, and then
  // how the value was read: quoted text, or "a list" for a sequence.
  const std::string prefix =
      "failed to parse run config file: yaml: line 5, column 23: tunnels[0].strict_subdomain: "
      "expected a boolean, got ";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"maybe", "\"maybe\""}, {"1", "\"1\""}, {"\"yes\"", "\"yes\""}, {"[true]", "a list"}};
  for (const auto& [value, got] : refused) {
    SCOPED_TRACE(value);
    EXPECT_EQ(LoadError("version: 2\ntunnels:\n  - name: a\n    upstream: 80\n"
                        "    strict_subdomain: " +
                        value + "\n"),
              prefix + got);
  }
}

// One tunnel named web; `body` holds its other keys, indented by four blanks.
std::string WebTunnel(const std::string& body) {
  return "version: 2\ntunnels:\n  - name: web\n" + body;
}

TEST_F(RunConfigTest, StrictReadingRefusesUnknownRepeatedAndMistypedKeys) {
  const std::string p = "failed to parse run config file: yaml: ";
  // Positions are 1-based and point at the offending key or value; repeated keys also cite the
  // first definition. Example: in "    rate_limit: {window: 1s, requests: 1, window: 2s}" the
  // brace is at column 17, the first window at 18 and the second at 43. A quoted "2" is refused as
  // a pool_size integer.
  ExpectLoadErrors({
      {"unknown top-level key", "version: 2\nextra: 1\n",
       p + "line 2, column 1: unknown key \"extra\""},
      {"unknown tunnel key", WebTunnel("    upstream: 80\n    pool-size: 2\n"),
       p + "line 5, column 5: tunnels[0]: unknown key \"pool-size\""},
      {"unknown key in a later tunnel",
       WebTunnel("    upstream: 80\n  - name: b\n    upstream: 81\n    Host: x\n"),
       p + "line 7, column 5: tunnels[1]: unknown key \"Host\""},
      {"unknown static key", WebTunnel("    static:\n      root: {root}\n      index: x\n"),
       p + "line 6, column 7: tunnels[0].static: unknown key \"index\""},
      {"unknown rate_limit key",
       WebTunnel("    upstream: 80\n    rate_limit: {requests: 1, burst: 2}\n"),
       p + "line 5, column 31: tunnels[0].rate_limit: unknown key \"burst\""},
      {"key that is not text", "version: 2\n[a]: 1\n",
       p + "line 2, column 1: keys must be text, got a list"},
      {"repeated version", "version: 2\nversion: 2\n",
       p + "line 2, column 1: mapping key \"version\" already defined at line 1, column 1"},
      {"repeated top-level key", "version: 2\nserver: http://a\nserver: http://b\n",
       p + "line 3, column 1: mapping key \"server\" already defined at line 2, column 1"},
      {"repeated tunnel key", WebTunnel("    upstream: 80\n    name: other\n"),
       p + "line 5, column 5: mapping key \"name\" already defined at line 3, column 5"},
      {"repeated static key", WebTunnel("    static:\n      root: {root}\n      root: {root}\n"),
       p + "line 6, column 7: mapping key \"root\" already defined at line 5, column 7"},
      {"repeated rate_limit key",
       WebTunnel("    upstream: 80\n    rate_limit: {window: 1s, requests: 1, window: 2s}\n"),
       p + "line 5, column 43: mapping key \"window\" already defined at line 5, column 18"},
      {"document is a list", "- version: 2\n",
       p + "line 1, column 1: expected a mapping, got a list"},
      {"version not a number", "version: two\n",
       p + "line 1, column 10: version: expected an integer, got \"two\""},
      {"tunnels not a list", "version: 2\ntunnels: {name: a}\n",
       p + "line 2, column 10: tunnels: expected a list, got a mapping"},
      {"tunnel not a mapping", "version: 2\ntunnels: [web]\n",
       p + "line 2, column 11: tunnels[0]: expected a mapping, got \"web\""},
      {"name not text", "version: 2\ntunnels:\n  - name: {first: a}\n",
       p + "line 3, column 11: tunnels[0].name: expected a string, got a mapping"},
      {"pool_size not a number", WebTunnel("    upstream: 80\n    pool_size: abc\n"),
       p + "line 5, column 16: tunnels[0].pool_size: expected an integer, got \"abc\""},
      {"pool_size quoted", WebTunnel("    upstream: 80\n    pool_size: \"2\"\n"),
       p + "line 5, column 16: tunnels[0].pool_size: expected an integer, got \"2\""},
      {"static not a mapping", WebTunnel("    static: [x]\n"),
       p + "line 4, column 13: tunnels[0].static: expected a mapping, got a list"},
      {"allow_cidrs not a list", WebTunnel("    upstream: 80\n    allow_cidrs: 10.0.0.0/8\n"),
       p + "line 5, column 18: tunnels[0].allow_cidrs: expected a list, got \"10.0.0.0/8\""},
      {"allow_cidrs element not text",
       WebTunnel("    upstream: 80\n    allow_cidrs: [10.0.0.0/8, [a]]\n"),
       p + "line 5, column 31: tunnels[0].allow_cidrs[1]: expected a string, got a list"},
      {"second document", "version: 2\n---\nversion: 3\n",
       p + "line 3, column 1: the file must hold a single document"},
      // yaml-cpp alone would read empty documents here for ever.
      {"comma where a document starts", "version: 2\n---\n, x\n",
       p + "line 3, column 1: did not find expected node content"},
      {"comma alone", ",", p + "line 1, column 1: did not find expected node content"},
      {"window not a duration",
       WebTunnel("    upstream: 80\n    rate_limit:\n      requests: 1\n      window: fast\n"),
       p + "line 7, column 15: tunnels[0].rate_limit.window: time: invalid duration \"fast\""},
  });

  // yaml-cpp words its own syntax errors; the place comes first.
  const std::string broken = LoadError("version: 2\ntunnels: [\n");
  EXPECT_EQ(broken.rfind(p + "line 3, column 1: ", 0), 0u) << broken;
}

TEST_F(RunConfigTest, OnlyVersionTwoIsAccepted) {
  // Version 1 files get a hint to convert rather than a plain refusal, even when they also carry
  // keys that version 2 would reject as unknown.
  const std::string convert =
      "run config version 1 uses a shared pool; set version: 2 and move pool_size into each "
      "tunnel";
  ExpectLoadErrors({
      {"empty file", "", "unsupported run config version 0"},
      {"no version", "tunnels:\n  - name: web\n    upstream: 80\n",
       "unsupported run config version 0"},
      {"null version", "version:\n", "unsupported run config version 0"},
      {"version 3", "version: 3\n", "unsupported run config version 3"},
      {"version 1 with its own keys",
       "version: 1\npool_size: 4\ntunnels:\n  - name: web\n    local_port: 80\n", convert},
  });

  // Validating a record built in code gives the same version 1 hint, so the check does not depend
  // on reading a file.
  RunConfig old;
  old.Version = 1;
  auto checked = old.NormalizeAndValidate();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), convert);
}

TEST_F(RunConfigTest, AnUnreadableFileIsAReadError) {
  // A missing file is a read error wrapping the open failure, and it keeps the NotExist kind for
  // callers that test it.
  auto loaded = LoadRunConfig(dir_.path() + "/missing.yaml");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "failed to read run config file: open " + dir_.path() +
                                          "/missing.yaml: no such file or directory");
  EXPECT_TRUE(loaded.error().Is(ErrorKind::NotExist));
}

TEST_F(RunConfigTest, ValidationFailuresNameTheTunnelAndField) {
  // General fields are reported without a prefix. Tunnel fields are prefixed with the quoted name,
  // or with the index when the name is blank or missing. A quote inside a name is escaped with a
  // backslash in the message. Names are compared after trimming, so " web " duplicates "web".
  const std::string version2 = "version: 2\n";
  const std::string web = "tunnels:\n  - name: web\n    upstream: 80\n";
  ExpectLoadErrors({
      {"server without scheme", version2 + "server: edge.example.com\n" + web,
       "server must be an HTTP(S) origin URL"},
      {"server with a path", version2 + "server: https://edge.example.com/ws\n" + web,
       "server must be an HTTP(S) origin URL: HTTP upstream must be an origin URL without a "
       "path, query, or fragment"},
      {"server of another scheme", version2 + "server: wss://edge.example.com\n" + web,
       "server must be an HTTP(S) origin URL: HTTP upstream scheme must be http or https"},
      {"inspector port 0", version2 + "inspector_addr: localhost:0\n" + web,
       "inspector_addr: port must be a number from 1 to 65535"},
      {"inspector without port", version2 + "inspector_addr: localhost\n" + web,
       "inspector_addr: must be a TCP host:port"},
      {"inspector bad host", version2 + "inspector_addr: bad_host:4040\n" + web,
       "inspector_addr: host is invalid"},
      {"metrics port 0", version2 + "metrics_addr: localhost:0\n" + web,
       "metrics_addr: port must be a number from 1 to 65535"},
      {"metrics without port", version2 + "metrics_addr: localhost\n" + web,
       "metrics_addr: must be a TCP host:port"},
      {"no tunnels", version2, "at least one tunnel is required"},
      {"empty tunnel list", version2 + "tunnels: []\n", "at least one tunnel is required"},
      {"second name missing", version2 + web + "  - upstream: 81\n", "tunnel 1: name is required"},
      {"blank name", version2 + "tunnels:\n  - name: '   '\n    upstream: 80\n",
       "tunnel 0: name is required"},
      {"duplicate after trimming", version2 + web + "  - name: ' web '\n    upstream: 81\n",
       "tunnel \"web\": duplicate name"},
      {"name quoted with escapes",
       version2 +
           "tunnels:\n  - name: 'a\"b'\n    upstream: 80\n  - name: 'a\"b'\n    upstream: 81\n",
       "tunnel \"a\\\"b\": duplicate name"},
      {"pool_size 9", WebTunnel("    upstream: 80\n    pool_size: 9\n"),
       "tunnel \"web\": pool_size must be between 1 and 8 when set"},
      {"pool_size -1", WebTunnel("    upstream: 80\n    pool_size: -1\n"),
       "tunnel \"web\": pool_size must be between 1 and 8 when set"},
      {"host with a line break",
       WebTunnel("    upstream: 80\n    host: \"a.example\\nX-Evil: 1\"\n"),
       "tunnel \"web\": host must be a single valid header line"},
      {"host with DEL", WebTunnel("    upstream: 80\n    host: \"a\\x7f\"\n"),
       "tunnel \"web\": host must be a single valid header line"},
      {"upstream and static", WebTunnel("    upstream: 80\n    static:\n      root: {root}\n"),
       "tunnel \"web\": exactly one of upstream or static is required"},
      {"neither", WebTunnel("    subdomain: web\n"),
       "tunnel \"web\": exactly one of upstream or static is required"},
      {"blank upstream", WebTunnel("    upstream: '   '\n    static: ~\n"),
       "tunnel \"web\": exactly one of upstream or static is required"},
      {"bad upstream port", WebTunnel("    upstream: localhost:99999\n"),
       "tunnel \"web\": upstream: HTTP upstream port must be a number from 1 to 65535"},
      {"static without root", WebTunnel("    static: {spa: true}\n"),
       "tunnel \"web\": static: root is required"},
      {"static root missing", WebTunnel("    static:\n      root: {root}/missing\n"),
       "tunnel \"web\": static: root is not accessible: stat {root}/missing: no such file or "
       "directory"},
      {"static root is a file", WebTunnel("    static:\n      root: {file}\n"),
       "tunnel \"web\": static: root must be a directory"},
      {"cache_control with a line break",
       WebTunnel("    static:\n      root: {root}\n      cache_control: \"max-age=1\\r\\n\"\n"),
       "tunnel \"web\": static: cache_control must be a single valid header line"},
      {"precompressed duplicated",
       WebTunnel("    static:\n      root: {root}\n      precompressed: [br, br]\n"),
       "tunnel \"web\": static: precompressed format \"br\" is duplicated"},
      {"precompressed trailing comma",
       WebTunnel("    static:\n      root: {root}\n      precompressed: [\"br,\"]\n"),
       "tunnel \"web\": static: precompressed[1] must be br or gzip"},
      {"precompressed upper case",
       WebTunnel("    static:\n      root: {root}\n      precompressed: [gzip, BR]\n"),
       "tunnel \"web\": static: precompressed[1] must be br or gzip"},
      {"bad CIDR", WebTunnel("    upstream: 80\n    allow_cidrs: [10.0.0.0/8, 10.0.0.0/33]\n"),
       "tunnel \"web\": allow_cidrs[1]: invalid CIDR"},
      {"bare address", WebTunnel("    upstream: 80\n    allow_cidrs: [10.0.0.1]\n"),
       "tunnel \"web\": allow_cidrs[0]: invalid CIDR"},
      {"requests 0", WebTunnel("    upstream: 80\n    rate_limit: {requests: 0, window: 1m}\n"),
       "tunnel \"web\": rate_limit.requests must be positive"},
      {"empty rate_limit", WebTunnel("    upstream: 80\n    rate_limit: {}\n"),
       "tunnel \"web\": rate_limit.requests must be positive"},
      {"window missing", WebTunnel("    upstream: 80\n    rate_limit: {requests: 5}\n"),
       "tunnel \"web\": rate_limit.window must be between 1s and 24h"},
  });
}

// Windows must lie from 1s to 24h inclusive. A bare integer is read as nanoseconds, so 1000000000
// is 1s and is accepted, while 999999999 is refused. A quoted duration is accepted here, unlike a
// quoted pool_size. "1.5s" gives 1500ms, and one nanosecond past 24h is refused.
TEST_F(RunConfigTest, RateLimitWindowBounds) {
  struct Case {
    std::string window;
    std::chrono::nanoseconds want;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"1s", 1s},         {"24h", 24h},     {"1h30m", 90min},
      {"1000000000", 1s}, {"\"2m\"", 2min}, {"1.5s", 1500ms},
      {"999ms", 0ns},     {"25h", 0ns},     {"24h0m0.000000001s", 0ns},
      {"999999999", 0ns}, {"0s", 0ns},      {"-1s", 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    auto loaded =
        Load(WebTunnel("    upstream: 80\n    rate_limit:\n      requests: 1\n"
                       "      window: " +
                       c.window + "\n"));
    if (c.want == 0ns) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(),
                "tunnel \"web\": rate_limit.window must be between 1s and 24h");
    } else {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(loaded->Tunnels[0].RateLimit->Window, c.want);
    }
  }
}

// Credentials are split at the first colon; both parts must be non-empty, and blanks are kept.
// Example: "user:pa:ss" gives user "user" and password "pa:ss", and ":" fails because both sides
// are empty.
TEST_F(RunConfigTest, BasicAuthComesFromTheNamedVariable) {
  struct Case {
    std::optional<std::string> value;
    std::string user;  // with password: the credentials when accepted
    std::string password;
    std::string error;  // "" when accepted
  };
  const std::string must =
      "tunnel \"web\": basic_auth_env \"VANTRO_RUN_CONFIG_TEST_AUTH\" must "
      "contain user:password";
  const std::vector<Case> cases = {
      {"user:pw", "user", "pw", ""},
      {"user:pa:ss", "user", "pa:ss", ""},
      {"user: pw ", "user", " pw ", ""},
      {std::nullopt, "", "",
       "tunnel \"web\": basic_auth_env \"VANTRO_RUN_CONFIG_TEST_AUTH\" is not set"},
      {"", "", "", must},
      {":pw", "", "", must},
      {"user:", "", "", must},
      {"userpw", "", "", must},
      {":", "", "", must},
  };
  RunTunnelConfig tunnel;
  tunnel.Name = "web";
  tunnel.BasicAuthEnv = kAuthVar;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Setting std::nullopt unsets the variable, which gives the "is not set" error rather than the
    // format error.
    env_.Set(kAuthVar, c.value);
    auto credentials = tunnel.ResolveBasicAuth();
    if (c.error.empty()) {
      ASSERT_TRUE(credentials) << credentials.error().message();
      EXPECT_EQ(credentials->user, c.user);
      EXPECT_EQ(credentials->password, c.password);
    } else {
      ASSERT_FALSE(credentials);
      EXPECT_EQ(credentials.error().message(), c.error);
    }
    // Validation refuses the same values with the same words.
    auto loaded =
        Load(WebTunnel("    upstream: 80\n    basic_auth_env: " + std::string(kAuthVar) + "\n"));
    // A successful load compares as an empty string, matching the empty expected error of accepted
    // cases.
    EXPECT_EQ(loaded ? "" : loaded.error().message(), c.error);
  }
}

// A local listen address that reaches beyond this machine only warns. Metrics listen on
// loopback unless a host is named, so an empty host warns for the inspector only.
TEST_F(RunConfigTest, NonLoopbackListenAddressesOnlyWarn) {
  const std::string inspector_risk =
      "captured requests (including auth headers) are readable from the network";
  const std::string metrics_risk = "tunnel names and traffic counts are readable from the network";
  struct Case {
    std::string key;
    std::string addr;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"inspector_addr", ":4040", true},
      {"inspector_addr", "0.0.0.0:4040", true},
      {"inspector_addr", "192.168.1.5:4040", true},
      {"inspector_addr", "inspect.example:4040", true},
      {"inspector_addr", "localhost:4040", false},
      {"inspector_addr", "LocalHost:4040", false},
      {"inspector_addr", "[::1]:4040", false},
      {"inspector_addr", "127.0.0.2:4040", false},
      {"metrics_addr", ":9100", false},
      {"metrics_addr", "localhost:9100", false},
      {"metrics_addr", "[::1]:9100", false},
      {"metrics_addr", "0.0.0.0:9100", true},
      {"metrics_addr", "metrics.example:9100", true},
  };
  ASSERT_EQ(cases.size(), 13u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.addr);
    ::testing::internal::CaptureStderr();
    auto loaded = Load("version: 2\n" + c.key + ": ' " + c.addr +
                       " '\ntunnels:\n  - name: web\n    upstream: 80\n");
    // Stderr is collected before the assertion below, so a failed load cannot return while the
    // capture is still active.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(c.key == "metrics_addr" ? loaded->MetricsAddr : loaded->InspectorAddr, c.addr);
    const std::string& risk = c.key == "metrics_addr" ? metrics_risk : inspector_risk;
    // The warning names the key and the trimmed address, and exactly one line is expected.
    EXPECT_EQ(err, c.warns ? "Warning: " + c.key + " " + c.addr + " is not loopback; " + risk + "\n"
                           : "");
  }
}

TEST_F(RunConfigTest, NamesDifferingInCaseAreDistinct) {
  // Names are compared case-sensitively, so "Web" and "web" are two distinct tunnels.
  auto loaded = Load(
      "version: 2\ntunnels:\n  - name: Web\n    upstream: 80\n  - name: web\n"
      "    upstream: 81\n");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->Tunnels.size(), 2u);
  EXPECT_EQ(loaded->Tunnels[0].Name, "Web");
  EXPECT_EQ(loaded->Tunnels[1].Upstream, "localhost:81");
}

// A failed check must leave the whole record unchanged, including the untrimmed fields of tunnel 0
// that a successful run would have normalised.
TEST_F(RunConfigTest, AFailedCheckLeavesTheRecordAsItWas) {
  RunConfig c;
  c.Version = 2;
  c.Server = " HTTP://edge.example.com/ ";
  c.Tunnels.resize(2);
  c.Tunnels[0].Name = " ok ";
  c.Tunnels[0].Upstream = "3000";
  c.Tunnels[0].AllowCIDRs = {"10.0.0.1/8"};
  c.Tunnels[1].Name = "bad";
  c.Tunnels[1].Static.emplace();
  c.Tunnels[1].Static->Root = " " + dir_.path() + " ";
  // "br,gzip" splits into br and gzip, so the second "br" is a duplicate and validation fails.
  c.Tunnels[1].Static->Precompressed = {"br,gzip", "br"};
  const RunConfig before = c;
  auto checked = c.NormalizeAndValidate();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "tunnel \"bad\": static: precompressed format \"br\" is "
            "duplicated");
  EXPECT_EQ(c, before);

  c.Tunnels[1].Static->Precompressed = {"br,gzip"};
  // With the duplicate removed, the same record passes and every normalisation is applied at once.
  ASSERT_TRUE(c.NormalizeAndValidate());
  EXPECT_EQ(c.Server, "http://edge.example.com");
  EXPECT_EQ(c.Tunnels[0].Name, "ok");
  EXPECT_EQ(c.Tunnels[0].Upstream, "localhost:3000");
  EXPECT_EQ(c.Tunnels[0].AllowCIDRs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(c.Tunnels[1].Static->Root, dir_.path());
  EXPECT_EQ(c.Tunnels[1].Static->Precompressed, (std::vector<std::string>{"br", "gzip"}));
}

}  // namespace
}  // namespace vantro::config
