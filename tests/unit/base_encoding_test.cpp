/*
 * Tests the encoding helpers: Base64 encoding and decoding with padding, skipped line breaks and
 * error offsets in the form Go reports them, lowercase hex, and SHA-256 as hex text or raw bytes.
 * Each table pairs an input with its exact expected output.
 */
#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace vantro::base {
namespace {

// Turns decoded bytes into a string so they compare directly with the plain text.
std::string AsString(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

TEST(Base64Test, RFC4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  ASSERT_EQ(std::size(cases), 7u);
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(AsString(*decoded), plain);
  }
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  // The output shows the encoder uses + and / rather than a URL-safe alphabet.
  EXPECT_EQ(Base64Encode(std::span<const std::uint8_t>(bytes)), "+/+/");
}

TEST(Base64Test, NewlinesAreSkippedLikeGo) {
  auto decoded = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(AsString(*decoded), "foobar");
}

// The offset is where decoding stops: unpadded input whose length is not a multiple of 4 reports
// byte 0, and data after a padded block reports the byte where the next block starts.
TEST(Base64Test, BadInputReportsGoOffsets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg", "illegal base64 data at input byte 0"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"=", "illegal base64 data at input byte 0"},
      {"Zm9vYmFy-_", "illegal base64 data at input byte 8"},
      {"Zm9", "illegal base64 data at input byte 0"},
  };
  ASSERT_EQ(std::size(cases), 8u);
  for (const auto& [input, message] : cases) {
    auto decoded = Base64Decode(input);
    ASSERT_FALSE(decoded.has_value()) << input;
    EXPECT_EQ(decoded.error().message(), message) << input;
    EXPECT_TRUE(decoded.error().Is(ErrorKind::Invalid));
  }
}

TEST(HexTest, Lowercase) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(std::span<const std::uint8_t>(bytes)), "000fa5ff");
  EXPECT_EQ(HexEncode(std::string_view("AZ")), "415a");
  EXPECT_EQ(HexEncode(std::string_view()), "");
}

TEST(Sha256Test, KnownVectors) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Sha256 returns raw digest bytes, so its first byte matches the first two hex digits of
  // Sha256Hex.
  EXPECT_EQ(Sha256("abc")[0], 0xba);
}

}  // namespace
}  // namespace vantro::base
