/*
 * Converts between system_clock time points and Go-style text: RFC 3339 with nanoseconds, the log
 * prefix, and RFC 3339 parsing. Both formatters go through ToLocal, which splits the instant into
 * local calendar fields and a non-negative nanosecond fraction. ParseRFC3339 reads fixed positions
 * with Digits, checks syntax first and ranges second, and builds its error messages in Go's
 * wording through ParseError and RangeError.
 */
#include "base/time_format.hpp"

#include <time.h>

#include "base/go_text.hpp"

namespace vantro::base {
namespace {

using std::chrono::system_clock;

struct LocalParts {
  struct tm tm;
  long nanos;  // 0..999999999
};

// Splits at whole seconds, rounding towards the past so that the fraction stays non-negative.
LocalParts ToLocal(system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Integer division truncates towards zero, so an instant before the epoch leaves a negative
  // remainder: ns = -1 gives secs 0 and frac -1, corrected to secs -1 and frac 999999999.
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  LocalParts parts{};
  const time_t tt = static_cast<time_t>(secs);
  // Uses the local zone, which depends on TZ as last read by tzset.
  localtime_r(&tt, &parts.tm);
  parts.nanos = static_cast<long>(frac);
  return parts;
}

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

std::unexpected<Error> ParseError(std::string_view value, std::string_view rest,
                                  std::string_view element) {
  // Mirrors Go's message: the whole value, the layout, the unparsed rest and the layout element
  // expected there.
  return std::unexpected<Error>(
      Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", QuoteTimeText(value),
                        QuoteTimeText(kRFC3339Layout), QuoteTimeText(rest), QuoteTimeText(element)),
            ErrorKind::Invalid));
}

std::unexpected<Error> RangeError(std::string_view value, std::string_view what) {
  return std::unexpected<Error>(
      Error(fmt::format("parsing time {}: {} out of range", QuoteTimeText(value), what),
            ErrorKind::Invalid));
}

// Reads exactly `n` decimal digits at `pos`.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Checked before any indexing, so a short string fails instead of being read past its end.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(system_clock::time_point t) {
  const LocalParts p = ToLocal(t);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                  p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  if (p.nanos != 0) {
    // A fraction of 520000000 ns is printed as "520000000" and trimmed to "52".
    std::string frac = fmt::format("{:09d}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  // tm_gmtoff is the local offset east of UTC in seconds, filled in by localtime_r.
  const long offset = p.tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // Go's Z07:00 prints hours and minutes only; seconds of an offset are dropped.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

std::string FormatLogTimestamp(system_clock::time_point t) {
  const LocalParts p = ToLocal(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", p.tm.tm_year + 1900,
                     p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

Result<system_clock::time_point> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Every field sits at a fixed position, so the year always has four digits (0000 to 9999) and
  // each error reports the text from the failing position on.
  if (!Digits(s, 0, 4, year)) return ParseError(s, s, "2006");
  auto expect = [&](std::size_t pos, char c) { return pos < s.size() && s[pos] == c; };
  if (!expect(4, '-')) return ParseError(s, s.substr(4), "-");
  if (!Digits(s, 5, 2, month)) return ParseError(s, s.substr(5), "01");
  if (!expect(7, '-')) return ParseError(s, s.substr(7), "-");
  if (!Digits(s, 8, 2, day)) return ParseError(s, s.substr(8), "02");
  if (!expect(10, 'T')) return ParseError(s, s.substr(10), "T");
  if (!Digits(s, 11, 2, hour)) return ParseError(s, s.substr(11), "15");
  if (!expect(13, ':')) return ParseError(s, s.substr(13), ":");
  if (!Digits(s, 14, 2, minute)) return ParseError(s, s.substr(14), "04");
  if (!expect(16, ':')) return ParseError(s, s.substr(16), ":");
  if (!Digits(s, 17, 2, second)) return ParseError(s, s.substr(17), "05");
  std::size_t pos = 19;

  // Optional fraction: a "." or "," followed by at least one digit; digits beyond nine are
  // read but ignored, as Go does.
  long long nanos = 0;
  // A separator without a digit after it is not a fraction; it is left for the zone check, which
  // then rejects it.
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && s[pos + 1] >= '0' &&
      s[pos + 1] <= '9') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (count < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    // Scales to nanoseconds: ".5" reads 5 with count 1 and is multiplied by ten eight times,
    // giving 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }

  long offset_seconds = 0;
  const std::string_view zone = s.substr(pos);
  // Only an uppercase "Z" means UTC.
  if (!zone.empty() && zone[0] == 'Z') {
    pos += 1;
  } else {
    int oh, om;
    // The size check comes first, so zone[3] and the digits at 1..5 are always in bounds.
    if (zone.size() < 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !Digits(zone, 4, 2, om)) {
      return ParseError(s, zone, "Z07:00");
    }
    if (oh > 23 || om > 59) return RangeError(s, "time zone offset");
    // A "-" offset is west of UTC; subtracting it later turns local time into UTC.
    offset_seconds = (oh * 3600L + om * 60L) * (zone[0] == '-' ? -1 : 1);
    pos += 6;
  }
  // Anything after the zone, even a blank, is rejected.
  if (pos != s.size()) {
    return std::unexpected<Error>(Error(fmt::format("parsing time {}: extra text: {}",
                                                    QuoteTimeText(s), QuoteTimeText(s.substr(pos))),
                                        ErrorKind::Invalid));
  }

  // Range checks come only after the whole text parsed, in the order month, day, hour, minute,
  // second, so the first bad field is the one reported.
  if (month < 1 || month > 12) return RangeError(s, "month");
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // ok() checks the day against the month's length, leap years included: 2024-02-29 passes,
  // 2023-02-29 does not.
  if (day < 1 || !ymd.ok()) return RangeError(s, "day");
  if (hour > 23) return RangeError(s, "hour");
  if (minute > 59) return RangeError(s, "minute");
  if (second > 59) return RangeError(s, "second");

  const auto days = std::chrono::sys_days{ymd};
  const auto utc = days + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                   std::chrono::seconds{second} - std::chrono::seconds{offset_seconds};
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262); a valid text outside that
  // span is held at the nearest end instead of overflowing.
  const auto secs = utc.time_since_epoch().count();
  // One second below the largest whole-second count, so adding the sub-second nanoseconds below
  // cannot overflow.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
  if (secs > kLimit) return system_clock::time_point::max();
  if (secs < -kLimit) return system_clock::time_point::min();
  return system_clock::time_point{std::chrono::duration_cast<system_clock::duration>(
      utc.time_since_epoch() + std::chrono::nanoseconds{nanos})};
}

}  // namespace vantro::base
