/*
 * Tests text helpers that mirror Go. Quote escapes control bytes, invalid UTF-8 and non-printing
 * code points and leaves printable text unchanged. QuoteTimeText escapes every non-ASCII byte as
 * \x. DecodeRune returns a code point with its byte width.
 */
#include <gtest/gtest.h>

#include "base/go_text.hpp"

namespace vantro::base {
namespace {

// Expected texts are what Go's strconv.Quote prints.
TEST(QuoteTest, MatchesGo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"h\xc3\xa9llo\n\x01\"", "\"h\xc3\xa9llo\\n\\x01\\\"\""},
      {"\a\b\f\r\t\v\\", R"("\a\b\f\r\t\v\\")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {std::string_view("\x00", 1), R"("\x00")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"it's a <tag> & 100%", R"("it's a <tag> & 100%")"},
  };
  ASSERT_EQ(std::size(cases), 20u);
  // Streaming the expected text names the failing case, since some inputs hold unprintable bytes.
  for (const auto& [input, quoted] : cases) EXPECT_EQ(Quote(input), quoted) << quoted;
}

TEST(QuoteTest, TimeTextEscapesEveryNonASCIIByte) {
  EXPECT_EQ(QuoteTimeText("1x"), R"("1x")");
  EXPECT_EQ(QuoteTimeText("h\xc3\xa9\"\\"), R"("h\xc3\xa9\"\\")");
  EXPECT_EQ(QuoteTimeText("\n\xff"), R"("\x0a\xff")");
}

TEST(DecodeRuneTest, WidthsAndErrors) {
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80").rune, U'\U0001F600');
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80").width, 4u);
  // Width 1 marks an invalid sequence, of which only the first byte is consumed.
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80").width, 1u);  // above U+10FFFF
  // Empty input gives width 0, unlike the width 1 of an invalid byte.
  EXPECT_EQ(DecodeRune("").width, 0u);
}

}  // namespace
}  // namespace vantro::base
