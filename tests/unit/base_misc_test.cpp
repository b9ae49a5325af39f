// Random source, logger, environment, platform layer and the HTML-safe JSON writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/json_html.hpp"
#include "base/logger.hpp"
#include "base/platform.hpp"
#include "base/random.hpp"

namespace vantro::base {
namespace {

TEST(RandomTest, BytesAndHex) {
  auto bytes = RandomBytes(16);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 16u);
  // Six random bytes come out as twelve lowercase hex digits, two per byte.
  auto a = RandomHex(6);
  auto b = RandomHex(6);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{12}"));
  // Two 48-bit draws matching by chance is unlikely enough not to make this check flaky.
  EXPECT_NE(*a, *b);
}

TEST(RandomTest, InjectedFailingSource) {
  SetRandomSourceForTest([](std::span<std::uint8_t>) { return false; });
  auto failed = RandomHex(16);
  // The hook is cleared before the checks, so the following RandomHex() call and later tests use
  // the normal source again.
  SetRandomSourceForTest(nullptr);
  EXPECT_FALSE(failed.has_value());
  EXPECT_TRUE(RandomHex(16).has_value());
}

TEST(LoggerTest, PrefixesLocalTimestampAndEndsLines) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Each line the logger emits arrives here as one call. The count of two below shows that Logf
  // and LogLine each produce exactly one line.
  SetLogSinkForTest([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  Logf("[POOL] slot {} up", 3);
  // Text that already ends in a newline gets no second one, as the check below finds its only
  // newline in the last position.
  LogLine("already ended\n");
  SetLogSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[POOL\\] slot 3 up\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" already ended\n"));
  EXPECT_EQ(lines[1].find('\n'), lines[1].size() - 1);
}

TEST(EnvTest, LookupDistinguishesUnsetFromEmpty) {
  ::unsetenv("VANTRO_BASE_TEST_VAR");
  // An unset variable reads as nullopt from LookupEnv but as the empty string from GetEnv, so only
  // LookupEnv can tell it apart from a variable set to empty.
  EXPECT_FALSE(LookupEnv("VANTRO_BASE_TEST_VAR").has_value());
  EXPECT_EQ(GetEnv("VANTRO_BASE_TEST_VAR"), "");
  ::setenv("VANTRO_BASE_TEST_VAR", "", 1);
  EXPECT_EQ(LookupEnv("VANTRO_BASE_TEST_VAR"), std::optional<std::string>(""));
  ::setenv("VANTRO_BASE_TEST_VAR", "x y", 1);
  EXPECT_EQ(GetEnv("VANTRO_BASE_TEST_VAR"), "x y");
  ::unsetenv("VANTRO_BASE_TEST_VAR");
}

TEST(EnvTest, TrimSpaceLikeGo) {
  // Besides ASCII whitespace, the multi-byte sequences around x and y are trimmed too. The last
  // two cases keep their non-ASCII bytes and lose only the trailing space.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b \n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"\xe2\x80\x83 y \xc2\x85", "y"},
      {"\xff ", "\xff"},
      {"caf\xc3\xa9 ", "caf\xc3\xa9"},
  };
  ASSERT_EQ(std::size(cases), 7u);
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want);
}

TEST(PlatformTest, ConsoleAndExecutable) {
  // Neither a negative descriptor nor the read end of a pipe is a terminal, so neither counts as a
  // console.
  EXPECT_FALSE(IsConsole(-1));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(IsConsole(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
  auto path = ExecutablePath();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  // The running executable is this unit test binary, so the resolved path ends in its name.
  EXPECT_THAT(*path, ::testing::EndsWith("/vantro_unit_tests"));
}

TEST(JSONHTMLTest, EscapesLikeGo) {
  nlohmann::ordered_json v;
  v["z"] = "<a href=\"x\">&amp;</a>";
  v["a"] = {1, true, nullptr, 1.5, "\xe2\x80\xa8\xe2\x80\xa9", "\x01\b\t\x7f"};
  v["bad"] =
      "a\xff"
      "b\xc3";
  v["ok"] = "h\xc3\xa9 \xef\xbf\xbd";
  v["nested"] = {{"k", nlohmann::ordered_json::object()}, {"e", nlohmann::ordered_json::array()}};
  EXPECT_EQ(DumpJSONHTMLSafe(v), R"({"z":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e",)"
                                 R"("a":[1,true,null,1.5,"\u2028\u2029","\u0001\b\t)"
                                 "\x7f"
                                 R"("],)"
                                 R"("bad":"a\ufffdb\ufffd",)"
                                 R"("ok":"h)"
                                 "\xc3\xa9 \xef\xbf\xbd"
                                 R"(",)"
                                 R"("nested":{"k":{},"e":[]}})");
}

TEST(JSONHTMLTest, IndentsAndWritesNumbersLikeGo) {
  const auto v = nlohmann::json::parse(
      R"({"z":[],"a":{},"list":[1,{"x":"<&>","y":1.0}],"big":1e21,"tiny":1e-7,"half":0.5,)"
      R"("neg":-250000.0,"huge":123456789012345678901234567890})");
  auto text = DumpJSONHTMLSafeIndent(v, "  ");
  ASSERT_TRUE(text) << text.error().message();
  // Plain nlohmann::json stores keys in a sorted map, so they print alphabetically. Whole-valued
  // doubles lose their decimal point (1.0 as 1, -250000.0 as -250000), 1e21 gains a sign as 1e+21,
  // and the 30-digit integer comes out as a rounded double.
  EXPECT_EQ(*text,
            "{\n"
            "  \"a\": {},\n"
            "  \"big\": 1e+21,\n"
            "  \"half\": 0.5,\n"
            "  \"huge\": 1.2345678901234568e+29,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"\\u003c\\u0026\\u003e\",\n"
            "      \"y\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"neg\": -250000,\n"
            "  \"tiny\": 1e-7,\n"
            "  \"z\": []\n"
            "}");
  EXPECT_EQ(DumpJSONHTMLSafe(v["list"]), R"([1,{"x":"\u003c\u0026\u003e","y":1}])");

  // A NaN anywhere in the value makes the indented writer return an error instead of text.
  nlohmann::json nan = {{"v", {std::nan("")}}};
  auto refused = DumpJSONHTMLSafeIndent(nan, "  ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace vantro::base
