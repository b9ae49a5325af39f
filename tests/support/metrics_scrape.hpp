// Reading a /metrics endpoint in tests: one scrape, one sample's value, and promtool's verdict.
#pragma once

#include <optional>
#include <string>

namespace vantro::testing {

// The body of GET http://<address>/metrics with Host localhost; "" when the call failed.
std::string ScrapeMetrics(const std::string& address);

// The value of the sample written exactly as `series` (name and labels, as exposed); none when
// the text has no such sample.
std::optional<double> MetricValue(const std::string& text, const std::string& series);

// The path of promtool, or "" when it is not installed.
std::string PromtoolPath();

// What `promtool check metrics` says about `text`: "" when it accepts it without a word.
std::string PromtoolProblems(const std::string& text);

}  // namespace vantro::testing
