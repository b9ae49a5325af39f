// The legacy configuration file: any text either reads or fails with the parse error; a file
// that reads is written back as YAML that reads to the same record (the text then stays the
// same), or refused with the marshal error.
#include <cstdint>
#include <string>

#include "config/legacy_config.hpp"
#include "fuzz_check.hpp"

using namespace vantro::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vantro::fuzz::AsText(data, size));
  auto config = ParseConfig(text);
  if (!config) {
    FUZZ_CHECK(config.error().message().starts_with("failed to parse config file: "));
    return 0;
  }
  FUZZ_CHECK(config->Client.SessionToken.empty());
  (void)config->Validate();
  (void)config->Server.GetServerAddr();

  // Text that is not UTF-8 is refused rather than written as something else.
  auto written = MarshalConfig(*config);
  if (!written) {
    FUZZ_CHECK(written.error().message().starts_with("failed to marshal config: "));
    return 0;
  }
  auto again = ParseConfig(*written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->Server == config->Server && again->Tunnels == config->Tunnels &&
             again->LogLevel == config->LogLevel);
  auto rewritten = MarshalConfig(*again);
  FUZZ_CHECK(rewritten && *rewritten == *written);
  return 0;
}
