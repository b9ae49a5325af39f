// The Prometheus text exposition format, version 0.0.4: metric families with their HELP and TYPE
// lines, each family's samples together whatever order they were added in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantro::base {

// The Content-Type of a scrape's reply.
inline constexpr std::string_view kPrometheusContentType =
    "text/plain; version=0.0.4; charset=utf-8";

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class PrometheusText {
 public:
  void Counter(std::string_view name, std::string_view help, const MetricLabels& labels,
               std::uint64_t value);
  void Gauge(std::string_view name, std::string_view help, const MetricLabels& labels,
             std::int64_t value);
  // `buckets` holds one count per upper bound in `bounds` (ascending) and one more for the
  // rest; the written buckets are cumulative, with a final "+Inf".
  void Histogram(std::string_view name, std::string_view help, const MetricLabels& labels,
                 std::span<const double> bounds, std::span<const std::uint64_t> buckets,
                 double sum);

  std::string Text() const;

 private:
  struct Family {
    std::string name;
    std::string help;
    std::string type;
    std::string samples;
  };
  Family& family(std::string_view name, std::string_view help, std::string_view type);
  std::vector<Family> families_;
};

}  // namespace vantro::base
