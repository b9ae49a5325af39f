// The HTTP upstream parser: any text is accepted or refused with a message. An accepted one
// gives a dial address with a port from 1 to 65535, and its target (unless it has blanks at
// either end) parses to itself.
#include <cstdint>
#include <string>

#include "base/env.hpp"
#include "config/upstream.hpp"
#include "fuzz_check.hpp"

using namespace vantro::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vantro::fuzz::AsText(data, size);
  (void)validateHTTPUpstreamPort(text);
  auto parsed = ParseHTTPUpstream(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(!parsed->target.empty());
  const auto colon = parsed->dialAddr.rfind(':');
  FUZZ_CHECK(colon != std::string::npos && colon > 0);
  const std::string_view port = std::string_view(parsed->dialAddr).substr(colon + 1);
  FUZZ_CHECK(validateHTTPUpstreamPort(port));

  // A bracketed host is taken as written, blanks included ("[ app]:80"); a target that starts
  // or ends with one would lose it to the trimming of the next parse.
  if (vantro::base::TrimSpace(parsed->target) != parsed->target) return 0;
  auto again = ParseHTTPUpstream(parsed->target);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->target == parsed->target && again->dialAddr == parsed->dialAddr &&
             again->hostAuthority == parsed->hostAuthority);
  return 0;
}
