// Client identity, request identifiers and the pool size rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "client/identifiers.hpp"
#include "support/net_env_guard.hpp"

namespace vantro::client {
namespace {

bool NoRandomness(std::span<std::uint8_t>) {
  return false;
}

// Restores the real random source however the test ends.
struct RandomSourceGuard {
  explicit RandomSourceGuard(base::RandomSource source) { base::SetRandomSourceForTest(source); }
  ~RandomSourceGuard() { base::SetRandomSourceForTest(nullptr); }
};

TEST(ClientIdentifiers, ClientIDIsFreshRandomHex) {
  const std::regex form("vantro-[0-9a-f]{32}");
  const std::string a = generateClientID();
  const std::string b = generateClientID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(ClientIdentifiers, RequestIDsCountUpWithRandomSuffix) {
  const std::regex form("req_([0-9]+)_[0-9a-f]{12}");
  std::smatch first, second;
  const std::string a = generateRequestID();
  const std::string b = generateRequestID();
  ASSERT_TRUE(std::regex_match(a, first, form)) << a;
  ASSERT_TRUE(std::regex_match(b, second, form)) << b;
  EXPECT_EQ(std::stoull(second[1]), std::stoull(first[1]) + 1);
}

TEST(ClientIdentifiers, FallBackWithoutRandomness) {
  const std::string before = generateRequestID();
  RandomSourceGuard guard(NoRandomness);
  const std::string client = generateClientID();
  const std::string request = generateRequestID();
  EXPECT_TRUE(std::regex_match(client, std::regex("vantro-[0-9]{16,}"))) << client;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(request, m, std::regex("req_([0-9]+)"))) << request;
  std::smatch b;
  ASSERT_TRUE(std::regex_match(before, b, std::regex("req_([0-9]+)_[0-9a-f]{12}")));
  EXPECT_EQ(std::stoull(m[1]), std::stoull(b[1]) + 1);
}

TEST(ClientIdentifiers, PoolSizeRule) {
  struct Case {
    std::int64_t configured;
    std::optional<std::string> env;  // VANTRO_POOL_SIZE; nullopt: unset
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, 4},   // the default
      {0, "20", 8},           // capped
      {0, "abc", 4},          // not a number
      {2, "6", 2},            // a configured size wins
      {12, std::nullopt, 8},  // a configured size is capped too
      {0, "3", 3},
      {0, "+5", 5},  // a sign is part of a decimal integer
      {0, "0", 4},   // must be above 0
      {0, "-2", 4},
      {0, " 3", 4},  // no white space around the number
      {0, "3x", 4},
      {0, "", 4},
      {-1, "2", 2},                    // a negative configured size means "not configured"
      {0, "99999999999999999999", 4},  // out of range
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    vantro::testing::EnvGuard env;
    env.Set("VANTRO_POOL_SIZE", c.env);
    EXPECT_EQ(resolvePoolSize(c.configured), c.want)
        << "configured " << c.configured << ", VANTRO_POOL_SIZE " << c.env.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vantro::client
