// Proxy choice from HTTP(S)_PROXY / NO_PROXY, following Go's http.ProxyFromEnvironment.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "net/proxy.hpp"
#include "support/net_env_guard.hpp"

namespace vantro::net {
namespace {

struct ProxyCase {
  const char* name;
  ProxyEnvironment env;
  bool secure;
  const char* host;
  const char* port;
  const char* want;  // "direct", the proxy's host:port, or "error: <text>"
};

const ProxyEnvironment kHTTP{"proxy.local:3128", "", "", false};
const ProxyEnvironment kBoth{"http://hp.local:1", "https://ignored", "", false};

ProxyEnvironment WithNoProxy(std::string no_proxy) {
  return ProxyEnvironment{"proxy.local:3128", "proxy.local:3129", std::move(no_proxy), false};
}

const std::vector<ProxyCase> kCases = {
    {"nothing set", {}, false, "example.com", "80", "direct"},
    {"ws uses HTTP_PROXY, no scheme means http", kHTTP, false, "example.com", "80",
     "proxy.local:3128"},
    {"wss ignores HTTP_PROXY", kHTTP, true, "example.com", "443", "direct"},
    {"wss uses HTTPS_PROXY",
     {"", "http://sp.local:8080/", "", false},
     true,
     "example.com",
     "443",
     "sp.local:8080"},
    {"proxy port defaults to 80",
     {"http://p.local", "", "", false},
     false,
     "example.com",
     "80",
     "p.local:80"},
    {"IPv6 proxy",
     {"http://[2001:db8::5]:3128", "", "", false},
     false,
     "example.com",
     "80",
     "[2001:db8::5]:3128"},
    {"localhost always direct", kHTTP, false, "localhost", "80", "direct"},
    {"LOCALHOST always direct", kHTTP, false, "LOCALHOST", "80", "direct"},
    {"all of 127/8 direct", kHTTP, false, "127.0.0.5", "80", "direct"},
    {"::1 direct", kHTTP, false, "::1", "80", "direct"},
    {"0.0.0.0 is not loopback", kHTTP, false, "0.0.0.0", "80", "proxy.local:3128"},
    {"star bypasses all", WithNoProxy("*"), false, "example.com", "80", "direct"},
    {"name matches itself", WithNoProxy("example.com"), false, "example.com", "80", "direct"},
    {"name matches subdomains", WithNoProxy("example.com"), true, "a.b.example.com", "443",
     "direct"},
    {"name is no mere suffix", WithNoProxy("example.com"), false, "notexample.com", "80",
     "proxy.local:3128"},
    {"leading dot: subdomains only", WithNoProxy(".example.com"), false, "example.com", "80",
     "proxy.local:3128"},
    {"leading dot matches subdomain", WithNoProxy(".example.com"), false, "www.example.com", "80",
     "direct"},
    {"star-dot like leading dot", WithNoProxy("*.example.com"), false, "example.com", "80",
     "proxy.local:3128"},
    {"star-dot matches subdomain", WithNoProxy("*.example.com"), true, "x.example.com", "443",
     "direct"},
    {"name with matching port", WithNoProxy("example.com:8080"), false, "example.com", "8080",
     "direct"},
    {"name with other port", WithNoProxy("example.com:8080"), false, "example.com", "80",
     "proxy.local:3128"},
    {"list with blanks and case", WithNoProxy(" other.org , , EXAMPLE.com "), false, "Example.COM",
     "80", "direct"},
    {"CIDR match", WithNoProxy("10.0.0.0/8"), false, "10.1.2.3", "80", "direct"},
    {"CIDR miss", WithNoProxy("10.0.0.0/8"), false, "11.1.2.3", "80", "proxy.local:3128"},
    {"IPv6 CIDR match", WithNoProxy("2001:db8::/32"), false, "2001:db8::7", "80", "direct"},
    {"IP literal", WithNoProxy("192.168.1.1"), false, "192.168.1.1", "80", "direct"},
    {"IP with port match", WithNoProxy("192.168.1.1:8443"), true, "192.168.1.1", "8443", "direct"},
    {"IP with port miss", WithNoProxy("192.168.1.1:8443"), true, "192.168.1.1", "443",
     "proxy.local:3129"},
    {"bracketed IPv6 with port", WithNoProxy("[2001:db8::1]:443"), true, "2001:db8::1", "443",
     "direct"},
    {"bare IPv6", WithNoProxy("2001:db8::1"), false, "2001:db8::1", "80", "direct"},
    {"IP entry does not match names", WithNoProxy("192.168.1.1"), false, "example.com", "80",
     "proxy.local:3128"},
    {"unsupported scheme",
     {"", "socks5://s.local:1080", "", false},
     true,
     "example.com",
     "443",
     "error: proxy: unknown scheme: socks5"},
    {"unsupported scheme bypassed",
     {"", "socks5://s.local:1080", "example.com", false},
     true,
     "example.com",
     "443",
     "direct"},
    {"https proxy unsupported",
     {"https://s.local", "", "", false},
     false,
     "example.com",
     "80",
     "error: proxy: unknown scheme: https"},
    {"HTTP_PROXY refused under CGI",
     {"proxy.local:3128", "", "", true},
     false,
     "example.com",
     "80",
     "error: refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"},
    {"HTTPS_PROXY fine under CGI",
     {"", "proxy.local:3129", "", true},
     true,
     "example.com",
     "443",
     "proxy.local:3129"},
    {"picks by scheme", kBoth, false, "example.com", "80", "hp.local:1"},
};

TEST(ProxyForTest, Table) {
  ASSERT_FALSE(kCases.empty());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ProxyFor(c.env, c.secure, c.host, c.port);
    const std::string want = c.want;
    if (want.starts_with("error: ")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), want.substr(7));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (want == "direct") {
      EXPECT_FALSE(got->has_value()) << (*got)->Address();
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->Address(), want);
      EXPECT_EQ((*got)->authorization, "");
    }
  }
}

TEST(ProxyForTest, CredentialsBecomeBasicAuthorization) {
  struct Cred {
    const char* proxy;
    const char* user_colon_password;
  };
  const std::vector<Cred> cases = {
      {"http://alice:s3cret@p.local:3128", "alice:s3cret"},
      {"http://al%40ce:pa%3As%20s@p.local:3128", "al@ce:pa:s s"},  // decoded before encoding
      {"http://bob@p.local:3128", "bob:"},
      {"carol:pw@p.local:3128", "carol:pw"},  // no scheme
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto got = ProxyFor(ProxyEnvironment{c.proxy, "", "", false}, false, "example.com", "80");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->authorization, "Basic " + base::Base64Encode(c.user_colon_password));
    // The printable address never carries the credentials.
    EXPECT_EQ((*got)->Address(), "p.local:3128");
  }
}

TEST(ProxyEnvironmentTest, UpperCaseWinsAndLowerCaseFillsIn) {
  testing::EnvGuard env_guard;
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                        "no_proxy", "REQUEST_METHOD"}) {
    env_guard.Set(n, std::nullopt);
  }
  env_guard.Set("HTTP_PROXY", "upper:1");
  env_guard.Set("http_proxy", "lower:1");
  env_guard.Set("HTTPS_PROXY", "");  // empty counts as unset
  env_guard.Set("https_proxy", "lower:2");
  env_guard.Set("no_proxy", "example.com");
  env_guard.Set("REQUEST_METHOD", "GET");
  const ProxyEnvironment env = ProxyEnvironment::FromProcess();
  EXPECT_EQ(env.HTTPProxy, "upper:1");
  EXPECT_EQ(env.HTTPSProxy, "lower:2");
  EXPECT_EQ(env.NoProxy, "example.com");
  EXPECT_TRUE(env.CGI);
}

}  // namespace
}  // namespace vantro::net
