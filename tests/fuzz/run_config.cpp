// The run configuration file: any text either loads or fails with an error; a loaded record is
// fully normalised, so checking it again succeeds and changes nothing.
#include <cstdint>
#include <string>

#include "config/run_config.hpp"
#include "fuzz_check.hpp"

using namespace vantro::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vantro::fuzz::AsText(data, size));
  auto config = ParseRunConfig(text);
  if (!config) {
    FUZZ_CHECK(!config.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(config->Version == 2 && !config->Tunnels.empty());
  RunConfig again = *config;
  FUZZ_CHECK(again.NormalizeAndValidate());
  FUZZ_CHECK(again == *config);
  return 0;
}
