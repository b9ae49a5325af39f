/*
 * Flattens comma-separated format lists into one ordered list of distinct br and gzip entries,
 * failing at the first bad or repeated piece.
 */
#include "config/precompressed.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/go_text.hpp"

namespace vantro::config {

Result<std::vector<std::string>> NormalizePrecompressed(const std::vector<std::string>& formats) {
  std::vector<std::string> out;
  for (const auto& element : formats) {
    std::string_view rest = element;
    for (;;) {
      const auto comma = rest.find(',');
      // An empty piece, as from "br," or an empty element, fails the check below.
      const std::string piece = base::TrimSpace(rest.substr(0, comma));
      if (piece != "br" && piece != "gzip") {
        // The index counts accepted pieces, so for {"br,gzip", "zstd"} the error names
        // precompressed[2].
        return Fail(fmt::format("precompressed[{}] must be br or gzip", out.size()),
                    ErrorKind::Invalid);
      }
      if (std::ranges::find(out, piece) != out.end()) {
        return Fail(fmt::format("precompressed format {} is duplicated", base::Quote(piece)),
                    ErrorKind::Invalid);
      }
      out.push_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace vantro::config
