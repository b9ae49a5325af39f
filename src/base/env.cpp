/*
 * Reads environment variables through std::getenv and trims white space as Go's strings.TrimSpace
 * does, decoding UTF-8 runes with DecodeRune from both ends.
 */
#include "base/env.hpp"

#include <cstdlib>

#include "base/go_text.hpp"

namespace vantro::base {
namespace {

// Go's unicode.IsSpace.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Width of the white space rune that ends `s`, or 0.
std::size_t TrailingSpaceWidth(std::string_view s) {
  if (s.empty()) return 0;
  const auto last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return IsSpace(last) ? 1 : 0;
  // Step back to the start of a multi-byte sequence (at most four bytes).
  for (std::size_t w = 2; w <= 4 && w <= s.size(); ++w) {
    const DecodedRune d = DecodeRune(s.substr(s.size() - w));
    if (d.width == w) return IsSpace(d.rune) ? w : 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> LookupEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // An invalid byte decodes as U+FFFD, which is not white space, so the leading trim stops
    // there.
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (const std::size_t w = TrailingSpaceWidth(s)) s.remove_suffix(w);
  return std::string(s);
}

}  // namespace vantro::base
