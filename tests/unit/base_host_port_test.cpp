// "host:port" splitting, byte for byte as Go tools do it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/host_port.hpp"

namespace vantro::base {
namespace {

TEST(HostPortTest, SplitsLikeGo) {
  // Port and error are read only on the side that host selects. Every message starts with "address
  // <input>:" and then gives the reason.
  struct Case {
    std::string input;
    const char* host;  // nullptr: refused with `error`
    const char* port;
    const char* error;
  };
  // Brackets are stripped and allowed only around the whole host, and an empty host or port is
  // accepted. A missing colon, an unbracketed colon in the host, or a stray bracket is refused.
  const std::vector<Case> cases = {
      {"app:80", "app", "80", nullptr},
      {":4040", "", "4040", nullptr},
      {"app:", "app", "", nullptr},
      {"[::1]:8443", "::1", "8443", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {"[localhost]:80", "localhost", "80", nullptr},
      {"app", nullptr, nullptr, "address app: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", nullptr, nullptr, "address [a[b]:80: unexpected '[' in address"},
      {"a]:80", nullptr, nullptr, "address a]:80: unexpected ']' in address"},
      {"[::1]:8]0", nullptr, nullptr, "address [::1]:8]0: unexpected ']' in address"},
  };
  for (const auto& tc : cases) {
    // The rows share one loop, so SCOPED_TRACE labels any failure with its input.
    SCOPED_TRACE(tc.input);
    auto got = SplitHostPort(tc.input);
    if (tc.host) {
      // got.error() is streamed only if the assertion fails, which is when no value came back.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Host, tc.host);
      EXPECT_EQ(got->Port, tc.port);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.error);
    }
  }
}

}  // namespace
}  // namespace vantro::base
