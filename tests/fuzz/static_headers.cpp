// The static origin's request headers: Accept, Accept-Encoding, If-None-Match and Range. The
// input's lines are the header's lines (a repeated header); the first line is also the Range
// value, read against representations of several sizes. Quality weights stay within 0..1, and
// every range the reply would honour lies inside the representation.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "staticsite/static_handler.hpp"

using namespace vantro::staticsite;

namespace {

bool Inside(const std::vector<ByteRange>& ranges, std::uint64_t size) {
  for (const auto& r : ranges) {
    if (r.length == 0 || r.start >= size || r.length > size - r.start) return false;
  }
  return true;
}

bool Weight(double w) {
  return std::isfinite(w) && w >= 0 && w <= 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = vantro::fuzz::AsText(data, size);
  std::vector<std::string_view> lines;
  for (;;) {
    const auto newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }

  (void)acceptsHTML(lines);
  const auto encodings = parseAcceptEncoding(lines);
  for (const auto& [coding, weight] : encodings.weights) {
    FUZZ_CHECK(!coding.empty() && Weight(weight));
    for (char c : coding) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
  FUZZ_CHECK(!encodings.wildcard || Weight(encodings.wildcard_weight));
  if (auto q = parseQuality(lines[0])) FUZZ_CHECK(Weight(*q));

  (void)matchesETag(lines, "\"33a64df551425fcc55e4d42a148795d9f25f89d4\"");
  (void)matchesETag(lines, lines.back());

  constexpr std::uint64_t kSizes[] = {
      0, 1, 10, 1000, std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t content : kSizes) {
    auto ranges = parseRange(lines[0], content);
    if (!ranges) {
      const auto& e = ranges.error();
      FUZZ_CHECK(e.message() == "invalid range" ||
                 (e.message() == "invalid range: failed to overlap" &&
                  e.kind() == vantro::ErrorKind::NotExist));
      continue;
    }
    FUZZ_CHECK(Inside(*ranges, content));
    const auto honoured = limitRanges(*ranges, content, "text/plain; charset=utf-8");
    FUZZ_CHECK(Inside(honoured, content) && honoured.size() <= kMaxRanges);
    FUZZ_CHECK(honoured.size() <= ranges->size());
  }
  return 0;
}
