// Durations in Go's text form: "5s", "2m30s", "1h0m0s", "1.5s", "200ms", "1.5µs".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::base {

using Duration = std::chrono::nanoseconds;

// Exactly Go's time.Duration.String().
std::string FormatDuration(Duration d);

// Go's time.ParseDuration ("1h30m", "1.5s", "-2m", units ns us µs μs ms s m h), except that a bare
// integer without a unit is read as nanoseconds ("42" is 42ns). Errors use Go's texts, for
// example `time: invalid duration "x"` (kind Invalid).
Result<Duration> ParseDuration(std::string_view text);

}  // namespace vantro::base
