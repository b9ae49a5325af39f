/*
 * Checks RFC 3339 formatting and parsing against the local zone set through TZ. Output carries the
 * zone's offset (Z for UTC) and drops trailing zeros from the fraction, and parsing reads each
 * text back to the same instant. The fixture saves TZ and puts it back, so one test's zone does
 * not leak into the others.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/time_format.hpp"

namespace vantro::base {
namespace {

using namespace std::chrono;

// Sets TZ for one test and puts the previous value back.
class TimeFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset() makes the C library re-read TZ. Without it, the zone of the last test would stay in
    // effect.
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // The instant is 2025-03-01 09:05:09 UTC plus frac. POSIX TZ signs are inverted, so "<+05>-5" is
  // UTC+5 and shows it as 14:05:09+05:00, while "<-0330>3:30" shows 05:35:09-03:30.
  static system_clock::time_point At(std::chrono::nanoseconds frac) {
    return system_clock::time_point{sys_days{2025y / 3 / 1}.time_since_epoch() + 9h + 5min + 9s +
                                    frac};
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeFormatTest, FormatsLocalOffsetAndTrimmedFraction) {
  struct Case {
    const char* tz;
    nanoseconds frac;
    std::string_view want;
  };
  const Case cases[] = {
      {"UTC", 520ms, "2025-03-01T09:05:09.52Z"},
      {"UTC", 0ns, "2025-03-01T09:05:09Z"},
      {"UTC", 1ns, "2025-03-01T09:05:09.000000001Z"},
      {"UTC", 123456789ns, "2025-03-01T09:05:09.123456789Z"},
      {"<+05>-5", 520ms, "2025-03-01T14:05:09.52+05:00"},
      {"<-0330>3:30", 0ns, "2025-03-01T05:35:09-03:30"},
  };
  ASSERT_EQ(std::size(cases), 6u);
  for (const auto& c : cases) {
    UseZone(c.tz);
    const auto t = At(c.frac);
    EXPECT_EQ(FormatRFC3339Nano(t), c.want) << c.tz;
    auto parsed = ParseRFC3339(c.want);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, t) << c.want;
  }
}

TEST_F(TimeFormatTest, BeforeTheEpoch) {
  UseZone("UTC");
  const auto t = system_clock::time_point{} - 500ms;
  // Half a second before the epoch formats as the previous second plus .5, not as a negative
  // fraction.
  EXPECT_EQ(FormatRFC3339Nano(t), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(ParseRFC3339("1969-12-31T23:59:59.5Z").value(), t);
}

TEST_F(TimeFormatTest, LogTimestampIsLocal) {
  UseZone("<+05>-5");
  // The 999 ms are dropped, not rounded, so the local second stays at 14:05:09.
  EXPECT_EQ(FormatLogTimestamp(At(999ms)), "2025/03/01 14:05:09");
}

TEST_F(TimeFormatTest, ParseAcceptsGoForms) {
  const auto base = At(0ns);
  EXPECT_EQ(ParseRFC3339("2025-03-01T09:05:09Z").value(), base);
  EXPECT_EQ(ParseRFC3339("2025-03-01T09:05:09,5Z").value(), base + 500ms);
  // A comma also introduces the fraction, and digits past the ninth are cut off, so .1234567891
  // gives 123456789 ns.
  EXPECT_EQ(ParseRFC3339("2025-03-01T09:05:09.1234567891Z").value(), base + 123456789ns);
  EXPECT_EQ(ParseRFC3339("2025-03-01T10:05:09+01:00").value(), base);
  // Valid texts beyond what a nanosecond clock holds stay at its ends instead of overflowing.
  EXPECT_EQ(ParseRFC3339("2427-12-31T00:00:00Z").value(),
            std::chrono::system_clock::time_point::max());
  EXPECT_EQ(ParseRFC3339("1066-10-14T09:00:00Z").value(),
            std::chrono::system_clock::time_point::min());
}

TEST_F(TimeFormatTest, ParseRejectsOtherForms) {
  const std::string_view bad[] = {
      "",
      "2025-03-01 09:05:09Z",
      "2025-03-01T09:05:09",
      "2025-03-01T09:05:09.Z",
      "2025-03-01T09:05:09z",
      "2025-03-01T09:05:09Zjunk",
      "2025-02-30T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T00:00:60Z",
      "2025-03-01T00:00:00+0500",
      "25-03-01T00:00:00Z",
  };
  ASSERT_EQ(std::size(bad), 12u);
  for (auto text : bad) EXPECT_FALSE(ParseRFC3339(text).has_value()) << text;
  EXPECT_EQ(
      ParseRFC3339("2025-03-01T09:05:09").error().message(),
      R"(parsing time "2025-03-01T09:05:09" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")");
  // A date that fits the pattern but not the calendar gets a range error instead of the layout
  // message above.
  EXPECT_EQ(ParseRFC3339("2025-02-30T00:00:00Z").error().message(),
            R"(parsing time "2025-02-30T00:00:00Z": day out of range)");
}

}  // namespace
}  // namespace vantro::base
