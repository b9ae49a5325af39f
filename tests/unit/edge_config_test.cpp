/*
 * Tests the edge's configuration parsers and helpers: listen addresses, DNS labels and host names,
 * the YAML token-grant list, loading the token file and masking tokens for display. Each table
 * pairs an input with the wanted value or with text the error message must contain, and the grant
 * tests also check that no error message repeats a token.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "edge/edge_config.hpp"

namespace vantro::edge {
namespace {

using namespace std::chrono_literals;

TEST(EdgeListenAddressTest, ParsesHostAndPort) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
  };
  // Brackets around an IPv6 host are stripped, and port 0 is accepted.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"localhost:0", "localhost", 0},
      {"[::1]:8443", "::1", 8443},
      {"0.0.0.0:65535", "0.0.0.0", 65535},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto got = ParseListenAddress(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->Host, c.host) << c.text;
    EXPECT_EQ(got->Port, c.port) << c.text;
  }
}

TEST(EdgeListenAddressTest, RejectsIncompleteAddresses) {
  struct Case {
    std::string text;
    std::string why;
  };
  // Every error must quote the whole input and give its reason; 65536 is past the 16-bit range yet
  // reports the same reason as a non-number.
  const std::vector<Case> cases = {
      {"127.0.0.1", "missing port"},
      {":8080", "missing host"},
      {"127.0.0.1:", "port must be a number"},
      {"127.0.0.1:http", "port must be a number"},
      {"127.0.0.1:65536", "port must be a number"},
      {"::1:8080", "IPv6 hosts go in brackets"},
      {"[::1]8080", "want [host]:port"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto got = ParseListenAddress(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().message().find(c.why), std::string::npos) << got.error().message();
    EXPECT_NE(got.error().message().find("invalid listen address \"" + c.text + "\""),
              std::string::npos)
        << got.error().message();
  }
}

TEST(EdgeNamesTest, LabelRules) {
  // Labels are 1 to 63 lowercase letters, digits or inner hyphens: 63 letters pass, 64 fail, a
  // leading digit is fine, while upper case, underscores and dots are not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"myapp", true},
      {"a", true},
      {"my-app-2", true},
      {"0abc", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"", false},
      {"-app", false},
      {"app-", false},
      {"MyApp", false},
      {"my_app", false},
      {"my.app", false},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& [label, valid] : cases) EXPECT_EQ(IsValidLabel(label), valid) << label;
}

TEST(EdgeNamesTest, NormalizesHostNames) {
  // Host names are lower-cased and a trailing dot is dropped; errors quote the input exactly as
  // given, the empty string included.
  EXPECT_EQ(NormalizeHostName("App.Example.COM."), "app.example.com");
  EXPECT_EQ(NormalizeHostName("localhost"), "localhost");
  for (const std::string bad : {"", ".", "a..b", "-a.com", "a_b.com", "exa mple.com"}) {
    auto got = NormalizeHostName(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "invalid host name \"" + bad + "\"");
  }
}

TEST(EdgeTokenFileTest, ReadsGrants) {
  auto grants = ParseTokenGrants(R"(
- token: alpha-token
  max_tunnels: 3
  vpn_access: true
  tunnel_duration: 1h30m
- token: beta-token
- token: gamma-token
  tunnel_duration: 0
)");
  // Keys left out default to 0 and false; 1h30m reads as 90 minutes, and a bare 0 needs no unit.
  ASSERT_TRUE(grants) << grants.error().message();
  ASSERT_EQ(grants->size(), 3u);
  EXPECT_EQ((*grants)[0].Token, "alpha-token");
  EXPECT_EQ((*grants)[0].MaxTunnels, 3);
  EXPECT_TRUE((*grants)[0].VPNAccess);
  EXPECT_EQ((*grants)[0].TunnelDuration, 90min);
  EXPECT_EQ((*grants)[1].MaxTunnels, 0);
  EXPECT_FALSE((*grants)[1].VPNAccess);
  EXPECT_EQ((*grants)[1].TunnelDuration, 0ns);
  EXPECT_EQ((*grants)[2].TunnelDuration, 0ns);

  // An empty file is an empty list, not an error.
  auto empty = ParseTokenGrants("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(EdgeTokenFileTest, RejectsBadGrantsWithoutShowingTokens) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // Entries are counted from 1, and every message leaves the token out, even in the duplicate case
  // where both entries hold it.
  const std::vector<Case> cases = {
      {"token: secret-1", "expected a list of grants"},
      {"- secret-1", "entry 1: expected a mapping with a token"},
      {"- max_tunnels: 2", "entry 1: token is required"},
      {"- token: \"\"", "entry 1: token must be a non-empty text"},
      {"- token: secret-1\n  colour: red",
       "entry 1: unknown key \"colour\" (known keys: token, max_tunnels, vpn_access, "
       "tunnel_duration)"},
      {"- token: secret-1\n  token: secret-2", "entry 1: repeated key \"token\""},
      {"- token: secret-1\n- token: secret-1", "entry 2: this token is already listed"},
      {"- token: secret-1\n  max_tunnels: -1",
       "entry 1: max_tunnels: expected a non-negative integer, got \"-1\""},
      {"- token: secret-1\n  max_tunnels: many",
       "entry 1: max_tunnels: expected a non-negative integer, got \"many\""},
      {"- token: secret-1\n  vpn_access: maybe",
       "entry 1: vpn_access: expected true or false, got \"maybe\""},
      {"- token: secret-1\n  tunnel_duration: 3600",
       "entry 1: tunnel_duration: \"3600\" needs a unit, for example 1h or 30m"},
      {"- token: secret-1\n  tunnel_duration: soon",
       "entry 1: tunnel_duration: time: invalid duration \"soon\""},
      {"- token: secret-1\n  tunnel_duration: -5m",
       "entry 1: tunnel_duration: must not be negative"},
      {"- [unclosed", "yaml: line"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto got = ParseTokenGrants(c.yaml);
    ASSERT_FALSE(got) << c.yaml;
    const std::string& message = got.error().message();
    // Only the start is compared, so the YAML parser's detail after "yaml: line" may vary.
    EXPECT_EQ(message.substr(0, c.error.size()), c.error) << c.yaml;
    EXPECT_EQ(message.find("secret-"), std::string::npos) << message;
  }
}

TEST(EdgeTokenFileTest, MissingFileNamesThePath) {
  auto got = LoadTokenFile("/nonexistent/vantro-edge-tokens.yaml");
  ASSERT_FALSE(got);
  // The message names the path and the system's reason, and the error kind stays NotExist so
  // callers can tell a missing file apart.
  EXPECT_EQ(got.error().message(),
            "token file \"/nonexistent/vantro-edge-tokens.yaml\": No such file or directory");
  EXPECT_TRUE(got.error().Is(ErrorKind::NotExist));
}

TEST(EdgeTokenFileTest, MaskTokenHidesAllButAShortPrefix) {
  // A 19-character token keeps its first four characters; an 11-character one and the empty string
  // show only the mask.
  EXPECT_EQ(MaskToken("vt_0123456789abcdef"), "vt_0****");
  EXPECT_EQ(MaskToken("short-token"), "****");
  EXPECT_EQ(MaskToken(""), "****");
}

}  // namespace
}  // namespace vantro::edge
