/*
 * Tests FormatDuration and ParseDuration against the texts Go's time package produces. Formatting
 * picks units and fractions; parsing accepts signs, fractions, mixed units and bare nanosecond
 * integers. Failures carry Go's error messages and ErrorKind::Invalid. kMax and kMin are the int64
 * nanosecond extremes, so overflow is tested at both ends, and RoundTrip checks that parsing a
 * formatted value gives it back.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/duration.hpp"

namespace vantro::base {
namespace {

using namespace std::chrono_literals;

// These are the largest and smallest representable Durations; kMin has no positive counterpart, so
// its negation cannot be formed.
constexpr Duration kMax = Duration(std::numeric_limits<std::int64_t>::max());
constexpr Duration kMin = Duration(std::numeric_limits<std::int64_t>::min());

// Expected texts are what Go's time.Duration.String() prints.
TEST(DurationTest, FormatMatchesGo) {
  const std::pair<Duration, std::string_view> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {1ms, "1ms"},
      {200ms, "200ms"},
      {999ms, "999ms"},
      {1500ms, "1.5s"},
      {5s, "5s"},
      {30s, "30s"},
      {61s, "1m1s"},
      {150s, "2m30s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  // The count check catches cases silently dropped from the table.
  ASSERT_EQ(std::size(cases), 21u);
  // Streaming d.count() names the failing case in nanoseconds.
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count();
}

TEST(DurationTest, ParseAcceptsGoSyntaxAndBareNanoseconds) {
  const std::pair<std::string_view, Duration> cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1h30m", 90min},
      {"999ms", 999ms},
      {"200ms", 200ms},
      {"1.5s", 1500ms},
      {"2m30s", 150s},
      {"1h0m0s", 1h},
      {"-1.5s", -1500ms},
      {"+5s", 5s},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.1\xc2\xb5s", 1100ns},
      {"1.1\xce\xbcs", 1100ns},
      {"3us", 3us},
      {"10ns", 10ns},
      {"1h1.5m", 61min + 30s},
      {"0.000000001s", 1ns},
      {"42", 42ns},
      {"-42", -42ns},
      {"9223372036854775807ns", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775808", kMin},
  };
  ASSERT_EQ(std::size(cases), 26u);
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    // gtest streams the message only on failure, so got.error() is read only when there is no
    // value.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
}

// Overflow, whether from digits alone (9223372036854775808) or from units that add up (3000000h),
// is reported as an invalid duration rather than as a unit error.
TEST(DurationTest, ParseErrorsUseGoTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"x1s", R"(time: invalid duration "x1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775808", R"(time: invalid duration "9223372036854775808")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"5\xc3\xa9", R"(time: unknown unit "\xc3\xa9" in duration "5\xc3\xa9")"},
  };
  ASSERT_EQ(std::size(cases), 13u);
  for (const auto& [text, message] : cases) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), message);
    EXPECT_TRUE(got.error().Is(ErrorKind::Invalid));
  }
}

TEST(DurationTest, RoundTrip) {
  for (Duration d : std::initializer_list<Duration>{0ns, 1ns, 1100ns, 2200us, 1500ms, 150s, 90min,
                                                    -90min, kMax, kMin}) {
    // kMin round-trips only because the parser accepts a magnitude one past int64 max after a
    // minus sign, as the -9223372036854775808 parse case also shows.
    EXPECT_EQ(ParseDuration(FormatDuration(d)).value(), d) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace vantro::base
