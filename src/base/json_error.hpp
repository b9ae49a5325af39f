// JSON reader errors as users see them: nlohmann's text without its "[json.exception.x.y] " tag;
// and the depth check that keeps hostile documents away from recursive writers.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantro::base {

inline std::string_view JSONErrorText(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return what;
}

// Whether arrays and objects in `text` nest deeper than `max_depth` (strings skipped). Writing a
// value out recurses once per level, so a document of a million brackets would exhaust the
// stack; check before parsing what will be written again.
inline bool JSONNestsDeeperThan(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace vantro::base
