// HTTP tunnel options: Host rewrite checks, policy normalisation, the basic-auth digest, the
// upstream runtime, and what a real development edge receives when an HTTP tunnel is created.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/http_options.hpp"
#include "client_test_support.hpp"

namespace vantro::client {
namespace {

using protocol::HTTPPolicy;
using protocol::MessageType;

// SHA-256 of "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", the header for Aladdin / "open sesame".
constexpr const char* kAladdinDigest =
    "157da8472590f0ce0a7c651bd79aecb5cc582944fcf76cbabada915d333deee8";

TEST(HTTPOptionsTest, DigestIsTheHashOfTheBrowsersHeader) {
  // The digest is 64 lowercase hex characters, computed from the username and password given
  // separately.
  EXPECT_EQ(basicAuthDigest("Aladdin", "open sesame"), kAladdinDigest);
  // The user ends at the first ":", so a ":" in the password is the browser's too.
  EXPECT_EQ(basicAuthDigest("a", "b:c"),
            "0d71ec2fca05dc34dce0e1e4edc9a5ef2bfc9863454ec42cee526fa9497a6906");
}

TEST(HTTPOptionsTest, HostRewrites) {
  struct Case {
    std::string host;
    const char* error;  // nullptr: accepted
  };
  // One label of 64 characters, one more than the 63 a DNS label may hold.
  const std::string long_label(64, 'a');
  // The empty string is accepted. Colons outside brackets are taken as IPv6 and refused. Brackets
  // must hold a valid IPv6 address, with a zone allowed, and may be followed only by a port. The
  // port must be plain decimal from 1 to 65535, with no sign. Space, slash, @, backslash,
  // non-ASCII bytes and CR/LF are refused. Hostname labels may not start with a hyphen, exceed 63
  // characters or contain an underscore.
  const std::vector<Case> cases = {
      {"", nullptr},
      {"my-internal", nullptr},
      {"my-internal:8080", nullptr},
      {"10.0.0.5", nullptr},
      {"10.0.0.5:65535", nullptr},
      {"host.example.", nullptr},
      {"[::1]", nullptr},
      {"[::1]:8443", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"::1", "Host rewrite IPv6 addresses must be bracketed"},
      {"a:b:c", "Host rewrite IPv6 addresses must be bracketed"},
      {"[1.2.3.4]", "Host rewrite must contain a valid bracketed IPv6 address"},
      {"[]", "Host rewrite must contain a valid bracketed IPv6 address"},
      {"[::1", "Host rewrite must contain a valid bracketed IPv6 address"},
      {"[app]:80", "Host rewrite must contain a valid bracketed IPv6 address"},
      {"[::1]x", "Host rewrite has an invalid IPv6 suffix"},
      {"[::1]]", "Host rewrite has an invalid IPv6 suffix"},
      {"host:", "Host rewrite port cannot be empty"},
      {"[::1]:", "Host rewrite port cannot be empty"},
      {"host:0", "Host rewrite port must be a number from 1 to 65535"},
      {"host:+80", "Host rewrite port must be a number from 1 to 65535"},
      {"host:65536", "Host rewrite port must be a number from 1 to 65535"},
      {"[::1]:http", "Host rewrite port must be a number from 1 to 65535"},
      {"my host", "Host rewrite must be a valid hostname or IP authority"},
      {"host/path", "Host rewrite must be a valid hostname or IP authority"},
      {"user@host", "Host rewrite must be a valid hostname or IP authority"},
      {"host\\x", "Host rewrite must be a valid hostname or IP authority"},
      {"h\xc3\xa9", "Host rewrite must be a valid hostname or IP authority"},
      {"host\r\nX-Evil: 1", "Host rewrite must be a valid hostname or IP authority"},
      {"-host", "Host rewrite must contain a valid hostname or IP address"},
      {long_label + ".com", "Host rewrite must contain a valid hostname or IP address"},
      {"under_score:80", "Host rewrite must contain a valid hostname or IP address"},
      {":80", "Host rewrite must contain a valid hostname or IP address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    auto got = validateHostRewrite(tc.host);
    if (!tc.error) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.error);
    }
  }
}

TEST(HTTPOptionsTest, PolicyThatAsksForNothingIsLeftOut) {
  // Both an absent policy and a default HTTPPolicy normalise to nullopt, meaning no policy is
  // sent.
  for (const auto& policy :
       {std::optional<HTTPPolicy>(), std::optional<HTTPPolicy>(HTTPPolicy{})}) {
    auto got = normalizeHTTPPolicy(policy);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->has_value());
  }
}

TEST(HTTPOptionsTest, PolicyIsNormalisedOnACopy) {
  HTTPPolicy given;
  given.HostRewrite = "[::1]:8443";
  given.AllowCIDRs = {" 10.0.0.1/8", "2001:DB8::1/32"};
  given.RateLimitCount = 10;
  // 86400 s, a full day, is the largest window accepted.
  given.RateLimitWindowS = 86400;
  const HTTPPolicy before = given;

  auto got = normalizeHTTPPolicy(given);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->AllowCIDRs, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_EQ((*got)->HostRewrite, "[::1]:8443");
  EXPECT_EQ((*got)->RateLimitCount, 10);
  EXPECT_EQ((*got)->RateLimitWindowS, 86400);
  // The argument is left untouched; the normalised form is returned as a new value.
  EXPECT_EQ(given, before);
}

TEST(HTTPOptionsTest, PolicyRefusals) {
  struct Case {
    const char* name;
    HTTPPolicy policy;
    const char* error;
  };
  // Starts from a default policy and applies one change, so each case differs from the empty
  // policy in a single field.
  const auto with = [](auto change) {
    HTTPPolicy p;
    change(p);
    return p;
  };
  const std::string upper(64, 'A');
  const std::vector<Case> cases = {
      {"bad host rewrite", with([](HTTPPolicy& p) { p.HostRewrite = "::1"; }),
       "Host rewrite IPv6 addresses must be bracketed"},
      {"uppercase digest", with([&](HTTPPolicy& p) { p.BasicAuthSHA256 = upper; }),
       "Basic auth digest must be 64 lowercase hexadecimal characters"},
      {"short digest",
       with([](HTTPPolicy& p) { p.BasicAuthSHA256 = std::string(kAladdinDigest).substr(1); }),
       "Basic auth digest must be 64 lowercase hexadecimal characters"},
      {"second network malformed", with([](HTTPPolicy& p) {
         // Indices are zero-based and the first bad entry is reported. Here that is the /33 length
         // at index 1, not "bad".
         p.AllowCIDRs = {"10.0.0.0/8", "10.0.0.0/33", "bad"};
       }),
       "allow CIDR 1 is invalid"},
      {"first network without length", with([](HTTPPolicy& p) { p.AllowCIDRs = {"10.0.0.1"}; }),
       "allow CIDR 0 is invalid"},
      {"count without window", with([](HTTPPolicy& p) { p.RateLimitCount = 10; }),
       "rate limit count and window must both be positive"},
      {"window without count", with([](HTTPPolicy& p) { p.RateLimitWindowS = 60; }),
       "rate limit count and window must both be positive"},
      {"negative count",
       with([](HTTPPolicy& p) { p.RateLimitCount = -1, p.RateLimitWindowS = 60; }),
       "rate limit count and window must both be positive"},
      {"window a second over a day",
       with([](HTTPPolicy& p) { p.RateLimitCount = 10, p.RateLimitWindowS = 86401; }),
       "rate limit window must be between 1 second and 24 hours"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = normalizeHTTPPolicy(tc.policy);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), tc.error);
  }
}

TEST(HTTPOptionsTest, WebSocketUpstreams) {
  struct Case {
    const char* upstream;
    // Each expected value holds, in order: the scheme in lower case; an address whose port is
    // always present (80 or 443 filled in from the scheme); the host as written, with a port only
    // when one was given; and the host without brackets. Host case and the absence of a trailing
    // slash come through as in the expected values.
    websocketUpstream want;
  };
  const std::vector<Case> cases = {
      {"3000", {"http", "localhost:3000", "localhost:3000", "localhost"}},
      {"app:8080", {"http", "app:8080", "app:8080", "app"}},
      {"[::1]:8080", {"http", "[::1]:8080", "[::1]:8080", "::1"}},
      {"http://app", {"http", "app:80", "app", "app"}},
      {"HTTPS://App:8443/", {"https", "App:8443", "App:8443", "App"}},
      {"https://[::1]", {"https", "[::1]:443", "[::1]", "::1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.upstream);
    auto got = parseWebSocketUpstream(tc.upstream);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }

  // Only the http and https schemes are accepted.
  auto refused = parseWebSocketUpstream("ftp://app");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HTTP upstream scheme must be http or https");
}

TEST(HTTPOptionsTest, RuntimeKeepsTheUpstreamAsPassed) {
  // The runtime keeps the upstream text as given. It derives the health key with the default port
  // (app:443) and the TLS server name app.
  auto got = newHTTPTunnelRuntime("https://app/");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->upstream, "https://app/");
  EXPECT_EQ(got->healthKey, "app:443");
  EXPECT_EQ(got->websocket.tlsServerName, "app");

  // A host followed by a path but no scheme is refused.
  auto refused = newHTTPTunnelRuntime("app/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "HTTP upstream must be a port, host:port, or origin URL");
}

// The URL base worked out at creation gives every request the URL (or the refusal) that
// building it from the upstream text would.
TEST(HTTPOptionsTest, RequestURLsMatchTheUpstreamBuiltEachTime) {
  const std::vector<std::string> upstreams = {
      "3000", "app:3000", "http://app:3000", "https://app/", "HTTP://App:80//", "[::1]:8080",
      // Accepted as tunnel upstreams but not as a base for URLs: refused per request.
      "", "http://", "https://app:3000/x"};
  // The paths include empty, relative, doubled-slash, bad-percent-escape and non-ASCII cases, so
  // the precomputed base has to match the per-request build on every edge case.
  const std::vector<std::string> paths = {"/", "/a?b=1", "//x", "/%zz", "", "a", "/ä"};
  for (const auto& upstream : upstreams) {
    httpTunnelRuntime runtime;
    // When no runtime can be built, only the upstream text is set. requestURLFor must then refuse
    // exactly as building from the text would.
    runtime.upstream = upstream;
    if (auto made = newHTTPTunnelRuntime(upstream)) runtime = *made;
    for (const auto& path : paths) {
      SCOPED_TRACE(upstream + " " + path);
      const auto want = buildHTTPUpstreamURL(upstream, path);
      const auto got = requestURLFor(runtime, path);
      // Both must agree on success or failure, and then on the URL or the exact error message.
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(*got, *want);
      } else {
        EXPECT_EQ(got.error().message(), want.error().message());
      }
    }
  }
}

// --- against the development edge ---

using HTTPOptionsEdgeTest = testing::ClientEdgeTest;

HTTPCreateOptions Options(std::string upstream, std::string name,
                          std::optional<HTTPPolicy> policy) {
  HTTPCreateOptions options;
  options.Upstream = std::move(upstream);
  options.Name = std::move(name);
  options.HTTPPolicy = std::move(policy);
  return options;
}

// The client's basic-auth and Host settings shape CreateHTTPTunnel's policy; the entry point of
// the run command sends exactly its own policy, normalised, and ignores them.
TEST_F(HTTPOptionsEdgeTest, PoliciesReachTheEdge) {
  auto c = Connected(1);
  // Surrounding whitespace is trimmed before sending, so the edge sees my-internal:8080.
  c->SetHostRewrite("  my-internal:8080\t");
  c->SetBasicAuth("Aladdin", "open sesame");
  auto web = c->CreateHTTPTunnel("http://app:3000", "web", "", "");
  ASSERT_TRUE(web) << web.error().message();

  HTTPPolicy given;
  given.AllowCIDRs = {"192.168.1.7/24"};
  given.RateLimitCount = 5;
  given.RateLimitWindowS = 60;
  // This goes through the options entry point, so the Host rewrite and basic auth set above do not
  // appear in its policy.
  auto api = c->CreateHTTPTunnelWithOptions(Options("localhost:3001", "api", given));
  ASSERT_TRUE(api) << api.error().message();

  HTTPPolicy want_web;
  want_web.HostRewrite = "my-internal:8080";
  want_web.BasicAuthSHA256 = kAladdinDigest;
  HTTPPolicy want_api = given;
  want_api.AllowCIDRs = {"192.168.1.0/24"};

  auto on_edge = edge_->Tunnels();
  ASSERT_EQ(on_edge.size(), 2u);
  for (const auto& t : on_edge) {
    SCOPED_TRACE(t.Name);
    EXPECT_EQ(t.Protocol, "http");
    // Tunnels are told apart by name to pick the expected policy.
    EXPECT_EQ(t.HTTPPolicy, t.Name == "web" ? want_web : want_api);
  }
  EXPECT_EQ(web->HTTPUpstream, "http://app:3000");
  EXPECT_EQ(web->HTTPPolicy, want_web);
  ASSERT_TRUE(web->HTTPRuntime.has_value());
  // The health key keeps the given port, 3000.
  EXPECT_EQ(web->HTTPRuntime->healthKey, "app:3000");
}

TEST_F(HTTPOptionsEdgeTest, RefusedOptionsSendNothingAndClearedOptionsSendNoPolicy) {
  auto c = Connected(1);
  // Counts the TunnelCreate messages so far. Every refusal below must leave this count unchanged,
  // which shows the checks run before anything is sent.
  const auto sent = Received(MessageType::TunnelCreate);

  // An empty password with a non-empty username is refused when the tunnel is created.
  c->SetBasicAuth("admin", "");
  auto refused = c->CreateHTTPTunnel("3000", "", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Basic auth requires a non-empty username and password");

  HTTPPolicy bad;
  bad.HostRewrite = "a b";
  auto bad_host = c->CreateHTTPTunnelWithOptions(Options("3000", "", bad));
  ASSERT_FALSE(bad_host);
  EXPECT_EQ(bad_host.error().message(), "Host rewrite must be a valid hostname or IP authority");
  // A bare host without a port is refused by this entry point.
  auto bad_upstream = c->CreateHTTPTunnelWithOptions(Options("app", "", std::nullopt));
  ASSERT_FALSE(bad_upstream);
  EXPECT_EQ(bad_upstream.error().message(), "HTTP upstream must be a numeric port or host:port");
  EXPECT_EQ(Received(MessageType::TunnelCreate), sent);

  // Both texts empty turn basic auth off again; with no Host rewrite nothing asks for a policy.
  c->SetBasicAuth("", "");
  // A Host rewrite that is only whitespace counts as none after trimming.
  c->SetHostRewrite(" ");
  auto tunnel = c->CreateHTTPTunnel("3000", "", "", "");
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  EXPECT_EQ(Received(MessageType::TunnelCreate), sent + 1);
  auto on_edge = edge_->Tunnels();
  ASSERT_EQ(on_edge.size(), 1u);
  // The upstream 3000 reaches the edge as written.
  EXPECT_EQ(on_edge[0].LocalAddr, "3000");
  EXPECT_FALSE(on_edge[0].HTTPPolicy.has_value());
  EXPECT_FALSE(tunnel->HTTPPolicy.has_value());
}

}  // namespace
}  // namespace vantro::client
