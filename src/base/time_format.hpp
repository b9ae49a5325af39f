// Timestamps in Go's text forms: RFC 3339 with nanoseconds and the local offset, RFC 3339 parsing,
// and the log line prefix. Local time follows the TZ environment variable (call tzset() after
// changing it).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::base {

// Local time, e.g. "2025-03-01T14:05:09.52+05:00" ("Z" for a zero offset); up to nine fractional
// digits with trailing zeros dropped, no dot when the fraction is zero (Go's time.RFC3339Nano).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Accepts what Go's time.Parse(time.RFC3339, ...) accepts: "Z" or a ±hh:mm offset and an
// optional fraction of seconds after "." or ",".
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// Local "2009/01/23 01:23:23" (Go's log package prefix, without the trailing blank).
std::string FormatLogTimestamp(std::chrono::system_clock::time_point t);

}  // namespace vantro::base
