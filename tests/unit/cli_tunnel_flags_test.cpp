#include "cli/tunnel_flags.hpp"

#include <gtest/gtest.h>

namespace vantro::cli {
namespace {

TEST(ParseBasicAuthFlag, SplitsAtFirstColonOrRejects) {
  struct Case {
    std::string input;
    bool ok;
    std::string user;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"a:b", true, "a", "b"},
      {"a:b:c", true, "a", "b:c"},
      {"user:p@ss word", true, "user", "p@ss word"},
      {"", true, "", ""},  // basic auth off
      {":b", false, "", ""},
      {"a:", false, "", ""},
      {"ab", false, "", ""},
      {":", false, "", ""},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = parseBasicAuthFlag(c.input);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->first, c.user);
      EXPECT_EQ(got->second, c.password);
    } else {
      EXPECT_EQ(got.error().message(), "--basic-auth must be user:password");
    }
  }
}

TEST(InspectorAddress, FlagAndAddressCombinations) {
  struct Case {
    bool inspector;
    std::string addr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, "", ""},
      {true, "", "127.0.0.1:4040"},
      {false, ":5555", ":5555"},  // an address implies the inspector
      {true, "0.0.0.0:9000", "0.0.0.0:9000"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(inspectorAddress(c.inspector, c.addr), c.want) << c.inspector << " " << c.addr;
  }
}

}  // namespace
}  // namespace vantro::cli
