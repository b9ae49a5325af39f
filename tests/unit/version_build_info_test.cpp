/*
 * Checks the build stamp. String renders an Info as one readable line, and Get returns stamped
 * values in fixed formats that agree with the single accessors. Info also converts to and from
 * JSON under fixed key names, with version, commit and build_date as the JSON keys.
 */
#include "version/build_info.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace vantro::version {
namespace {

TEST(BuildInfo, StringFormat) {
  EXPECT_EQ(String(Info{"2.9.15", "1a2b3c4d", "2024-05-01"}),
            "Vantro v2.9.15 (commit: 1a2b3c4d, built: 2024-05-01)");
}

TEST(BuildInfo, StampedValuesHaveTheirFormats) {
  const Info info = Get();
  EXPECT_TRUE(std::regex_match(info.Version, std::regex(R"(\d+\.\d+\.\d+)"))) << info.Version;
  EXPECT_TRUE(std::regex_match(info.CommitHash, std::regex("[0-9a-f]{8}"))) << info.CommitHash;
  EXPECT_TRUE(std::regex_match(info.BuildDate, std::regex(R"(\d{4}-\d{2}-\d{2})")))
      << info.BuildDate;
  EXPECT_EQ(info.Version, Version());
  EXPECT_EQ(info.CommitHash, CommitHash());
  EXPECT_EQ(info.BuildDate, BuildDate());
}

TEST(BuildInfo, JsonKeysInOrder) {
  // ordered_json keeps keys in insertion order, so the dump shows the order in which the
  // conversion writes them.
  nlohmann::ordered_json j = Info{"1.2.3", "deadbeef", "2024-01-02"};
  EXPECT_EQ(j.dump(), R"({"version":"1.2.3","commit":"deadbeef","build_date":"2024-01-02"})");
}

TEST(BuildInfo, JsonReading) {
  auto info =
      nlohmann::json::parse(R"({"build_date":"2024-01-02","version":"1.2.3","x":1})").get<Info>();
  EXPECT_EQ(info.Version, "1.2.3");
  EXPECT_EQ(info.CommitHash, "");  // missing key
  EXPECT_EQ(info.BuildDate, "2024-01-02");

  // A null version reads as empty, but a number or a non-object input throws type_error.
  EXPECT_EQ(nlohmann::json::parse(R"({"version":null})").get<Info>().Version, "");
  EXPECT_THROW(nlohmann::json::parse(R"({"version":3})").get<Info>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json::parse(R"(["1.2.3"])").get<Info>(), nlohmann::json::type_error);
}

}  // namespace
}  // namespace vantro::version
