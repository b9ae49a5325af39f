// How the process logger writes its lines. Text: the timestamp prefix and the line, as Go's log
// package does. JSON: one object per line with "time" (RFC 3339), "level", "msg" and, for a line
// that starts with a "[COMPONENT] " tag, "component", for log pipelines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vantro::base {

enum class LogFormat { Text, JSON };
void SetLogFormat(LogFormat format);

// The JSON form of one line, newline included.
std::string JSONLogLine(std::chrono::system_clock::time_point at, std::string_view text);

}  // namespace vantro::base
