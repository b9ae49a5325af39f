/*
 * Helpers for checking a metrics endpoint: fetching its body over HTTP, finding a sample's value
 * by an exact line prefix, and validating exposition text by piping it to promtool.
 */
#include "support/metrics_scrape.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "net/http_fetch.hpp"
#include "support/process.hpp"

namespace vantro::testing {

std::string ScrapeMetrics(const std::string& address) {
  net::HTTPRequest request;
  request.URL = "http://" + address + "/metrics";
  request.Headers = {{"Host", "localhost"}};
  request.Timeout = std::chrono::seconds(10);
  auto reply = net::PerformHTTP(request);
  // A transport failure and a non-200 status both give "".
  if (!reply || reply->Status != 200) return "";
  return reply->Body;
}

std::optional<double> MetricValue(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The character after the series must be a space. So series "up" matches the line "up 1" and
    // gives 1, but it does not match "up_total 3" or "up{job=\"x\"} 1".
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      // strtod reads only the leading number and ignores a trailing timestamp.
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

std::string PromtoolPath() {
  const char* path = std::getenv("PATH");
  // When PATH is unset, /usr/bin and /bin are searched.
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/promtool";
    // Empty PATH entries are skipped, and the first executable found in PATH order wins.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string PromtoolProblems(const std::string& text) {
  ProcessOptions options;
  options.stdin_text = text;
  auto r = RunProcess({PromtoolPath(), "check", "metrics"}, options);
  // Any output at all, even with exit code 0, counts as a problem and is returned described.
  if (r.exit_code == 0 && r.out.empty() && r.err.empty()) return "";
  return r.Describe();
}

}  // namespace vantro::testing
