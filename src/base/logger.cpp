#include "base/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/go_text.hpp"
#include "base/log_format.hpp"
#include "base/time_format.hpp"

namespace vantro::base {
namespace {

// The write lock keeps lines whole when several threads log at once; the sink is swapped under
// its own lock and called without any lock held.
std::mutex g_write_mu;
std::mutex g_sink_mu;
std::shared_ptr<const LogSink> g_sink;
std::atomic<LogFormat> g_format{LogFormat::Text};

bool containsWord(std::string_view text, std::string_view word) {
  return AsciiLower(text).find(word) != std::string::npos;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void SetLogFormat(LogFormat format) {
  g_format.store(format, std::memory_order_relaxed);
}

std::string JSONLogLine(std::chrono::system_clock::time_point at, std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string component;
  if (text.starts_with('[')) {
    const auto close = text.find("] ");
    if (close != std::string_view::npos && close > 1 &&
        text.substr(1, close - 1).find_first_of(" []") == std::string_view::npos) {
      component = text.substr(1, close - 1);
      text.remove_prefix(close + 2);
    }
  }
  // Our lines carry no level of their own; their words tell it.
  std::string level = "info";
  if (containsWord(text, "warning")) {
    level = "warn";
  } else if (containsWord(text, "error") || containsWord(text, "failed")) {
    level = "error";
  }
  nlohmann::ordered_json line;
  line["time"] = FormatRFC3339Nano(at);
  line["level"] = level;
  line["msg"] = text;
  if (!component.empty()) line["component"] = component;
  // Invalid UTF-8 in a message is replaced, never a reason to lose the line.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void LogLine(std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  std::string line;
  if (g_format.load(std::memory_order_relaxed) == LogFormat::JSON) {
    line = JSONLogLine(now, text);
  } else {
    line = FormatLogTimestamp(now);
    line.reserve(line.size() + text.size() + 2);
    line.push_back(' ');
    line.append(text);
    if (line.back() != '\n') line.push_back('\n');
  }

  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(g_sink_mu);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(line);
    return;
  }
  std::lock_guard lock(g_write_mu);
  WriteAll(STDERR_FILENO, line);
}

void SetLogSinkForTest(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(next);
}

}  // namespace vantro::base
