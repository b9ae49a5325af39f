/*
 * Checks that each Error::Wrap adds a colon-separated prefix while the innermost kind stays
 * queryable, that cause() returns the next layer down, and that Result carries either a value or a
 * Failf error.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace vantro {
namespace {

TEST(ErrorTest, WrapPrefixesContextAndKeepsCauseInspectable) {
  Error inner("connection refused", ErrorKind::Closed);
  // Two wraps give two prefixes; cause() is one layer down, not the root error.
  Error outer = Error::Wrap("failed to connect", Error::Wrap("dial", inner));
  EXPECT_EQ(outer.message(), "failed to connect: dial: connection refused");
  EXPECT_TRUE(outer.Is(ErrorKind::Closed));
  EXPECT_FALSE(outer.Is(ErrorKind::Timeout));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "dial: connection refused");
  EXPECT_EQ(fmt::format("Error: {}", outer), "Error: failed to connect: dial: connection refused");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Failf("odd value {}", v);
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "odd value 3");
}

}  // namespace
}  // namespace vantro
