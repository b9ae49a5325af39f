// The process logger: lines on standard error, each prefixed with the local date and time
// ("2009/01/23 01:23:23 message"), like Go's log.Printf. Safe to call from any thread.
#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace vantro::base {

// Writes one line; a newline is added unless the text already ends with one.
void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::vformat(format, fmt::make_format_args(args...)));
}

// Tests capture lines here instead of standard error: the sink receives each complete line,
// prefix and newline included. An empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSinkForTest(LogSink sink);

}  // namespace vantro::base
