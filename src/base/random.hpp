// Cryptographic random bytes (OpenSSL). The source can be replaced in tests, so that callers can
// exercise the fallbacks they take when it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vantro::base {

Result<std::vector<std::uint8_t>> RandomBytes(std::size_t n);

// `nbytes` random bytes as 2*nbytes lowercase hexadecimal digits.
Result<std::string> RandomHex(std::size_t nbytes);

// Fills `out` and returns true, or returns false when no randomness is available.
using RandomSource = bool (*)(std::span<std::uint8_t> out);

// Replaces the random source for tests; nullptr restores OpenSSL. Not meant to be called while
// other threads draw random bytes.
void SetRandomSourceForTest(RandomSource source);

}  // namespace vantro::base
