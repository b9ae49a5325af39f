/*
 * Builds Prometheus text exposition output by grouping samples under their metric family. Counter,
 * Gauge and Histogram each find or create the family by name and append formatted sample lines to
 * its `samples` buffer; Text then writes each family's HELP and TYPE lines followed by its
 * samples, in the order the families were first seen. The first call for a name fixes its help and
 * type.
 */
#include "base/prometheus_text.hpp"

#include <fmt/format.h>

namespace vantro::base {
namespace {

// Backslash and line feed in HELP texts; label values also escape the double quote.
std::string escape(std::string_view text, bool quotes) {
  std::string out;
  // Escaping only ever lengthens the text, so its size is a lower bound.
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string labelText(const MetricLabels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    // Label names are written as given; only the values are escaped.
    out += fmt::format("{}=\"{}\"", labels[i].first, escape(labels[i].second, true));
  }
  return out + "}";
}

// Go's shortest form, which the format's parsers read back exactly.
std::string number(double value) {
  return fmt::format("{}", value);
}

}  // namespace

// Linear search by name: a later call with an existing name reuses that family and ignores its
// help and type; the help is escaped once, when the family is created.
PrometheusText::Family& PrometheusText::family(std::string_view name, std::string_view help,
                                               std::string_view type) {
  for (auto& f : families_) {
    if (f.name == name) return f;
  }
  families_.push_back(Family{std::string(name), escape(help, false), std::string(type), ""});
  return families_.back();
}

void PrometheusText::Counter(std::string_view name, std::string_view help,
                             const MetricLabels& labels, std::uint64_t value) {
  family(name, help, "counter").samples += fmt::format("{}{} {}\n", name, labelText(labels), value);
}

void PrometheusText::Gauge(std::string_view name, std::string_view help, const MetricLabels& labels,
                           std::int64_t value) {
  family(name, help, "gauge").samples += fmt::format("{}{} {}\n", name, labelText(labels), value);
}

void PrometheusText::Histogram(std::string_view name, std::string_view help,
                               const MetricLabels& labels, std::span<const double> bounds,
                               std::span<const std::uint64_t> buckets, double sum) {
  Family& f = family(name, help, "histogram");
  std::uint64_t cumulative = 0;
  // Runs bounds.size()+1 times, the last pass being the "+Inf" bucket; counts beyond that are
  // never read, and missing ones count as zero. With bounds {0.1, 1} and buckets {2, 3, 1}, the
  // lines read le="0.1" 2, le="1" 5, le="+Inf" 6.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += i < buckets.size() ? buckets[i] : 0;
    // The caller's labels are copied for each bucket so "le" is appended last without changing
    // them.
    MetricLabels with_le = labels;
    with_le.emplace_back("le", i < bounds.size() ? number(bounds[i]) : "+Inf");
    f.samples += fmt::format("{}_bucket{} {}\n", name, labelText(with_le), cumulative);
  }
  const std::string tags = labelText(labels);
  f.samples += fmt::format("{}_sum{} {}\n", name, tags, number(sum));
  // The count equals the +Inf bucket's cumulative total, as the format requires.
  f.samples += fmt::format("{}_count{} {}\n", name, tags, cumulative);
}

std::string PrometheusText::Text() const {
  std::string out;
  for (const auto& f : families_) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name, f.type);
    out += f.samples;
  }
  return out;
}

}  // namespace vantro::base
