/*
 * Formats and parses durations in Go's text form, such as "1h2m3.5s". Formatting writes backwards
 * from the end of a fixed buffer: fraction first, then the integer parts and their units. Parsing
 * reads number-and-unit components and sums their nanosecond values in unsigned arithmetic. Each
 * step is checked against 2^63, so the most negative value can still be produced.
 */
#include "base/duration.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/go_text.hpp"

namespace vantro::base {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// Magnitudes may reach 2^63 while parsing, so that "-9223372036854775808ns" fits; positive results
// must stay below it.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value

// Writes backwards into buf ending at w, like Go's fmtFrac: the fraction of v with `prec` digits,
// trailing zeros omitted, and no dot if all digits are zero. Returns the integer part.
std::uint64_t FmtFrac(char* buf, std::size_t& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    // Digits are taken from the lowest up, and zeros are skipped until the first nonzero one. For
    // 1500000 with prec 6, this writes ".5" and returns 1, giving "1.5ms".
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FmtInt(char* buf, std::size_t& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

std::unexpected<Error> Invalid(std::string message) {
  return std::unexpected<Error>(Error(std::move(message), ErrorKind::Invalid));
}

std::unexpected<Error> InvalidDuration(std::string_view orig) {
  return Invalid("time: invalid duration " + QuoteTimeText(orig));
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Go's leadingInt: false on overflow.
bool LeadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // With x at most kLimit / 10, x * 10 plus one digit stays within a few units of 2^63, far from
    // wrapping a uint64. The check after the add rejects anything past 2^63.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Go's leadingFraction: digits beyond what fits are skipped, not an error.
void LeadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    // Once x cannot take another digit, the remaining digits are consumed but not counted and
    // scale stops growing. The fraction is therefore truncated, not rejected.
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

bool UnitValue(std::string_view u, std::uint64_t& unit) {
  struct Entry {
    std::string_view name;
    std::uint64_t value;
  };
  static constexpr Entry kUnits[] = {
      {"ns", kNanosecond},
      {"us", kMicrosecond},
      {"\xc2\xb5s", kMicrosecond},  // U+00B5
      {"\xce\xbcs", kMicrosecond},  // U+03BC
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", kMinute},
      {"h", kHour},
  };
  for (const auto& e : kUnits) {
    if (e.name == u) {
      unit = e.value;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // 32 bytes hold the longest result, "-2562047h47m16.854775808s", which is 25 bytes.
  std::array<char, 32> arr{};
  char* buf = arr.data();
  std::size_t w = arr.size();
  const std::int64_t count = d.count();
  const bool neg = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (neg) u = ~u + 1;  // two's complement negation, well defined for the minimum too

  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    // One byte is reserved for the unit letter, filled below; the micro sign takes one more.
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, arr.size() - w);
    } else if (u < kMicrosecond) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // U+00B5 'µ' micro sign, two bytes in UTF-8.
      --w;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 3723.5 seconds, the fraction writes ".5" and leaves 3723. Then 3723 % 60 writes "3", 62
    // minutes give "2m" and 1 hour gives "1h", for "1h2m3.5s".
    u = FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Signed or not, "0" needs no unit; the empty check comes after the sign, so a lone "-" is
  // rejected.
  if (s == "0") return Duration{0};
  if (s.empty()) return InvalidDuration(orig);

  // Our own rule on top of Go's grammar: digits alone mean nanoseconds.
  if (std::all_of(s.begin(), s.end(), IsDigit)) {
    std::uint64_t v = 0;
    std::string_view digits = s;
    // LeadingInt allows 2^63 itself, which only a negative value may reach: "-9223372036854775808"
    // gives the minimum, while the same digits without a sign are rejected.
    if (!LeadingInt(digits, v) || (!neg && v > kLimit - 1)) return InvalidDuration(orig);
    return Duration{neg ? static_cast<std::int64_t>(~v + 1) : static_cast<std::int64_t>(v)};
  }

  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);
    std::uint64_t v = 0;
    std::uint64_t f = 0;
    double scale = 1;
    const std::size_t before_int = s.size();
    if (!LeadingInt(s, v)) return InvalidDuration(orig);
    // A component needs digits before or after the dot: "5.s" and ".5s" pass, "." alone does not.
    const bool pre = before_int != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return InvalidDuration(orig);

    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || IsDigit(s[i]))) ++i;
    if (i == 0) return Invalid("time: missing unit in duration " + QuoteTimeText(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = 0;
    if (!UnitValue(u, unit)) {
      return Invalid("time: unknown unit " + QuoteTimeText(u) + " in duration " +
                     QuoteTimeText(orig));
    }
    if (v > kLimit / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // A double is enough to be exact to the nanosecond for fractions of an hour.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return InvalidDuration(orig);
    }
    if (v > kLimit - d) return InvalidDuration(orig);  // d + v would pass 2^63
    d += v;
  }
  // ~d + 1 negates in two's complement, so a d of exactly 2^63 becomes the minimum value.
  if (neg) return Duration{static_cast<std::int64_t>(~d + 1)};
  if (d > kLimit - 1) return InvalidDuration(orig);
  return Duration{static_cast<std::int64_t>(d)};
}

}  // namespace vantro::base
