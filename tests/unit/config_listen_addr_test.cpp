// Listen addresses, host names, IP literals and single-line header values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/listen_addr.hpp"

namespace vantro::config {
namespace {

TEST(ListenAddrTest, IPLiterals) {
  struct Case {
    const char* text;
    bool ok;
    bool is4;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, true, true},
      {"127.255.0.9", true, true, true},
      {"128.0.0.1", true, true, false},
      {"0.0.0.0", true, true, false},
      {"::1", true, false, true},
      {"::1%lo", true, false, true},
      {"::ffff:127.0.0.1", true, false, true},
      {"::", true, false, false},
      {"::2", true, false, false},
      {"fe80::1%eth0", true, false, false},
      {"01.2.3.4", false, false, false},
      {"1.2.3", false, false, false},
      {"256.1.1.1", false, false, false},
      {"1.2.3.4%eth0", false, false, false},
      {"fe80::1%", false, false, false},
      {"%eth0", false, false, false},
      {"1::2::3", false, false, false},
      {"[::1]", false, false, false},
      {"localhost", false, false, false},
      {"", false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto ip = parseIPAddr(tc.text);
    ASSERT_EQ(ip.has_value(), tc.ok);
    if (!ip) continue;
    EXPECT_EQ(ip->is4, tc.is4);
    EXPECT_EQ(ip->IsLoopback(), tc.loopback);
  }
}

TEST(ListenAddrTest, Hostnames) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  const std::vector<std::string> valid = {
      "localhost", "my-app",    "a.b.c", "example.com.", "a.",
      "0x1",       "999.1.1.1", label63, name253,        name253 + ".",
  };
  const std::vector<std::string> invalid = {
      "",    ".",           "a..b", "-app",        "app-",        "a.-b",
      "a_b", "caf\xc3\xa9", "a b",  label63 + "a", name253 + "b", "example.com..",
  };
  for (const auto& name : valid) EXPECT_TRUE(validHostname(name)) << name;
  for (const auto& name : invalid) EXPECT_FALSE(validHostname(name)) << name;
}

TEST(ListenAddrTest, TCPListenAddresses) {
  struct Case {
    const char* address;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {":4040", nullptr},
      {"localhost:4040", nullptr},
      {"127.0.0.1:1", nullptr},
      {"[::1]:65535", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"inspector.internal.:8080", nullptr},
      {"localhost", "must be a TCP host:port"},
      {"::1:4040", "must be a TCP host:port"},
      {"localhost:0", "port must be a number from 1 to 65535"},
      {"localhost:65536", "port must be a number from 1 to 65535"},
      {"localhost:+80", "port must be a number from 1 to 65535"},
      {"localhost:", "port must be a number from 1 to 65535"},
      {"localhost:http", "port must be a number from 1 to 65535"},
      {"bad_host:80", "host is invalid"},
      {"999.1.1.1:80", nullptr},  // not an address, but every label is a valid name
      {"[a_b]:80", "host is invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.address);
    auto got = validateTCPListenAddr(tc.address);
    if (!tc.error) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.error);
    }
  }
}

TEST(ListenAddrTest, LoopbackListenAddresses) {
  const std::vector<std::string> loopback = {
      "localhost:4040", "LocalHost:4040", "127.0.0.1:4040",
      "127.8.9.10:1",   "[::1]:4040",     "[::ffff:127.0.0.1]:80",
  };
  const std::vector<std::string> other = {
      ":4040",           "0.0.0.0:4040", "[::]:4040",   "192.168.1.2:4040", "example.com:80",
      "localhost.:4040", "localhost",    "[::1]:80:90", "127.0.0.1",
  };
  for (const auto& a : loopback) EXPECT_TRUE(IsLoopbackListenAddr(a)) << a;
  for (const auto& a : other) EXPECT_FALSE(IsLoopbackListenAddr(a)) << a;
}

TEST(ListenAddrTest, SingleLineValues) {
  const std::vector<std::string> valid = {"",   "public, max-age=60", "a\tb", "caf\xc3\xa9", "\xff",
                                          "~ !"};
  const std::vector<std::string> invalid = {"a\nb", "a\r",     std::string("a\0b", 3),
                                            "\x7f", "\x1b[0m", "\v"};
  for (const auto& v : valid) EXPECT_TRUE(validateSingleLine("host", v)) << v;
  for (const auto& v : invalid) {
    auto got = validateSingleLine("cache_control", v);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cache_control must be a single valid header line");
  }
}

}  // namespace
}  // namespace vantro::config
