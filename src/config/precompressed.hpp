// The list of precompressed formats a static site may serve, in order of preference.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace vantro::config {

// Splits every element at commas and trims the pieces; each must be "br" or "gzip" and appear
// once. Errors: "precompressed[<i>] must be br or gzip" (i counts the pieces accepted before
// it), "precompressed format \"<f>\" is duplicated".
Result<std::vector<std::string>> NormalizePrecompressed(const std::vector<std::string>& formats);

}  // namespace vantro::config
