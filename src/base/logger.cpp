#include "base/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/time_format.hpp"

namespace vantro::base {
namespace {

// The write lock keeps lines whole when several threads log at once; the sink is swapped under
// its own lock and called without any lock held.
std::mutex g_write_mu;
std::mutex g_sink_mu;
std::shared_ptr<const LogSink> g_sink;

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

void LogLine(std::string_view text) {
  std::string line = FormatLogTimestamp(std::chrono::system_clock::now());
  line.reserve(line.size() + text.size() + 2);
  line.push_back(' ');
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');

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
