// Chaos tests run short in the normal suite and long under `make chaos`, which sets
// VANTRO_CHAOS=1.
#pragma once

#include <cstdlib>
#include <string_view>

namespace vantro::testing {

inline bool LongChaosRun() {
  const char* value = std::getenv("VANTRO_CHAOS");
  return value != nullptr && std::string_view(value) == "1";
}

template <typename T>
T ChaosScale(T normal, T long_run) {
  return LongChaosRun() ? long_run : normal;
}

}  // namespace vantro::testing
