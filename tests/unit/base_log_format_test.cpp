// The JSON form of log lines: the component tag, the level the words tell, and lines that must
// survive whatever bytes they carry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log_format.hpp"
#include "base/time_format.hpp"

namespace vantro::base {
namespace {

// Each case pairs a raw log text with the level, message and component expected in its JSON line.
// Only a bracketed tag followed by a space becomes the component, so "[not a tag]x" and "[] empty"
// stay whole in the message.
TEST(LogFormatTest, JSONLinesCarryTimeLevelMessageAndComponent) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::string text;
    std::string level;
    std::string msg;
    std::string component;  // "" when absent
  };
  // Words in the text set the level: the failure and Warning cases give error and warn, and the
  // others give info. A trailing newline is trimmed and an invalid byte is replaced.
  const std::vector<Case> cases = {
      {"[HTTP-MODE] Upstream request failed: dial tcp: refused", "error",
       "Upstream request failed: dial tcp: refused", "HTTP-MODE"},
      {"[EDGE] connection 1 opened\n", "info", "connection 1 opened", "EDGE"},
      {"Warning: ping_interval 1ns is too short", "warn", "Warning: ping_interval 1ns is too short",
       ""},
      {"[not a tag]x", "info", "[not a tag]x", ""},
      {"[] empty", "info", "[] empty", ""},
      {"bad \xff byte", "info", "bad \xef\xbf\xbd byte", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    const std::string line = JSONLogLine(at, tc.text);
    ASSERT_TRUE(line.ends_with("}\n"));
    // The only newline is the final one, so each entry stays on a single line even when the text
    // ended with a newline.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["time"], FormatRFC3339Nano(at));
    EXPECT_EQ(j["level"], tc.level);
    EXPECT_EQ(j["msg"], tc.msg);
    EXPECT_EQ(j.value("component", ""), tc.component);
    EXPECT_TRUE(line.starts_with("{\"time\":"));
  }
}

}  // namespace
}  // namespace vantro::base
