// HTTP upstream parsing: the accepted forms with their three results, and every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/upstream.hpp"

namespace vantro::config {
namespace {

constexpr const char* kPortMessage = "HTTP upstream port must be a number from 1 to 65535";
constexpr const char* kNotHostPort = "HTTP upstream must be a numeric port or host:port";
constexpr const char* kNotBare = "HTTP upstream must be a port, host:port, or origin URL";

TEST(UpstreamTest, AcceptedForms) {
  struct Case {
    const char* input;
    ParsedHTTPUpstream want;
  };
  const std::vector<Case> cases = {
      {"3000", {"localhost:3000", "localhost:3000", ""}},
      {" \t8080\n ", {"localhost:8080", "localhost:8080", ""}},
      {"+80", {"localhost:+80", "localhost:+80", ""}},
      {"app:3000", {"app:3000", "app:3000", ""}},
      {"[::1]:8080", {"[::1]:8080", "[::1]:8080", ""}},
      {"http://app", {"http://app", "app:80", "app"}},
      {"https://app/", {"https://app", "app:443", "app"}},
      {"HTTP://App:8080", {"http://App:8080", "App:8080", "App:8080"}},
      {"http://[::1]:9000", {"http://[::1]:9000", "[::1]:9000", "[::1]:9000"}},
      {"https://[::1]", {"https://[::1]", "[::1]:443", "[::1]"}},
      {"http://127.0.0.1:65535/", {"http://127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1:65535"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    auto got = ParseHTTPUpstream(tc.input);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->target, tc.want.target);
    EXPECT_EQ(got->dialAddr, tc.want.dialAddr);
    EXPECT_EQ(got->hostAuthority, tc.want.hostAuthority);
  }
}

TEST(UpstreamTest, RefusedForms) {
  struct Case {
    const char* input;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"0", kPortMessage},
      {"65536", kPortMessage},
      {"-1", kPortMessage},
      {"99999999999999999999", kNotHostPort},  // not an integer at all: no port separator
      {"app:x", kPortMessage},
      {"app:0", kPortMessage},
      {"app:", kPortMessage},
      {"http://app:0", kPortMessage},
      {"https://app:65536", kPortMessage},
      {":3000", kNotHostPort},
      {"::1", kNotHostPort},
      {"app", kNotHostPort},
      {"[::1]:80:90", kNotHostPort},
      {"admin@app:80", kNotBare},
      {"app/x", kNotBare},
      {"app:80?x", kNotBare},
      {"http://app/api", "HTTP upstream must be an origin URL without a path, query, or fragment"},
      {"http://app//", "HTTP upstream must be an origin URL without a path, query, or fragment"},
      {"http://app/%2F", "HTTP upstream must be an origin URL without a path, query, or fragment"},
      {"http://app/?x=1", "HTTP upstream must be an origin URL without a query or fragment"},
      {"http://app#top", "HTTP upstream must be an origin URL without a query or fragment"},
      {"ftp://app", "HTTP upstream scheme must be http or https"},
      {"ws://app:80", "HTTP upstream scheme must be http or https"},
      {"http://user@app", "HTTP upstream must not include credentials"},
      {"https://user:secret@app:8443", "HTTP upstream must not include credentials"},
      {"http://app:", "HTTP upstream port cannot be empty"},
      {"http://:8080", "HTTP upstream must include a host"},
      {"http:///", "HTTP upstream must include a host"},
      {" \t ", "HTTP upstream cannot be empty"},
      {"", "HTTP upstream cannot be empty"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    auto got = ParseHTTPUpstream(tc.input);
    ASSERT_FALSE(got) << got->target;
    EXPECT_EQ(got.error().message(), tc.error);
  }
}

// The URL parser's own refusal names the input exactly as given, before trimming.
TEST(UpstreamTest, SyntaxErrorQuotesTheRawInput) {
  for (const std::string raw : {" http://a b ", "http://app:8o", "http://[::1"}) {
    SCOPED_TRACE(raw);
    auto got = ParseHTTPUpstream(raw);
    ASSERT_FALSE(got);
    const std::string prefix = "invalid HTTP upstream \"" + raw + "\": ";
    EXPECT_TRUE(got.error().message().starts_with(prefix)) << got.error().message();
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_FALSE(got.error().cause()->message().empty());
  }
}

TEST(UpstreamTest, PortFollowsAtoi) {
  struct Case {
    const char* port;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1", true},
      {"65535", true},
      {"+443", true},
      {"08080", true},
      {"0", false},
      {"65536", false},
      {"-1", false},
      {"+", false},
      {"", false},
      {" 80", false},
      {"8_0", false},
      {"0x50", false},
      {"9223372036854775808", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.port);
    auto got = validateHTTPUpstreamPort(tc.port);
    EXPECT_EQ(bool(got), tc.ok);
    if (!got) {
      EXPECT_EQ(got.error().message(), kPortMessage);
    }
  }
}

}  // namespace
}  // namespace vantro::config
