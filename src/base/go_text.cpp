#include "base/go_text.hpp"

namespace vantro::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(value >> shift) & 0xf]);
}

bool InRange(char32_t r, char32_t lo, char32_t hi) {
  return r >= lo && r <= hi;
}

// An approximation of Go's unicode.IsPrint for runes at or above U+0080 (letters, marks, numbers,
// punctuation and symbols are printable; spaces other than U+0020, controls, format characters,
// private use and unassigned code points are not). We do not carry Unicode tables, so instead of
// the full "unassigned" category we reject the C1 controls, the non-ASCII spaces and separators,
// the format characters, private use, noncharacters and the planes that hold no assigned
// characters at all. Runes that are unassigned inside otherwise populated blocks are kept as
// printable; for the texts we quote (names, paths, hosts, header values) that difference does
// not show.
bool IsPrintNonASCII(char32_t r) {
  if (r <= 0x9F) return false;  // C1 controls
  switch (r) {
    case 0x00A0:
    case 0x00AD:
    case 0x061C:
    case 0x06DD:
    case 0x070F:
    case 0x08E2:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001:
      return false;
    default:
      break;
  }
  if (InRange(r, 0x0600, 0x0605) || InRange(r, 0x0890, 0x0891)) return false;
  if (InRange(r, 0x2000, 0x200F)) return false;  // spaces, zero-width and direction marks
  if (InRange(r, 0x2028, 0x202E)) return false;  // line/paragraph separators, embeddings
  if (InRange(r, 0x2060, 0x206F)) return false;  // invisible operators, isolates
  if (InRange(r, 0xD800, 0xDFFF)) return false;  // surrogates (never decoded, but be safe)
  if (InRange(r, 0xE000, 0xF8FF)) return false;  // private use
  if (InRange(r, 0xFDD0, 0xFDEF)) return false;  // noncharacters
  if (InRange(r, 0xFFF0, 0xFFFB)) return false;  // unassigned specials, interlinear annotation
  if ((r & 0xFFFE) == 0xFFFE) return false;      // U+xxFFFE / U+xxFFFF in every plane
  if (InRange(r, 0x13430, 0x1343F)) return false;
  if (InRange(r, 0x1BCA0, 0x1BCA3)) return false;
  if (InRange(r, 0x1D173, 0x1D17A)) return false;
  if (InRange(r, 0x323B0, 0xDFFFF)) return false;  // nothing assigned beyond CJK extension H
  if (r >= 0xE0000 && !InRange(r, 0xE0100, 0xE01EF))
    return false;                  // tags; keep variation selectors
  if (r >= 0xF0000) return false;  // supplementary private use planes
  return true;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return IsPrintNonASCII(r);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) return {kRuneError, 1};
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const char32_t r = d.rune;
    if (d.width == 1 && r == kRuneError) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.width);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          out.append("\\x");
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          AppendHex(out, r, 4);
        } else {
          out.append("\\U");
          AppendHex(out, r, 8);
        }
        break;
    }
  }
  out.push_back('"');
  return out;
}

std::string QuoteTimeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      // Go walks runes here: a valid sequence is escaped byte by byte as a whole, an invalid byte
      // on its own (a literal U+FFFD counts as valid).
      const DecodedRune d = DecodeRune(s.substr(i));
      const std::size_t width = d.width == 0 ? 1 : d.width;
      for (std::size_t j = 0; j < width; ++j) {
        out.append("\\x");
        AppendHex(out, static_cast<unsigned char>(s[i + j]), 2);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace vantro::base
