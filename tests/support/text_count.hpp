// Counting what a process printed: how often a line or mark shows up in its output.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantro::testing {

// Non-overlapping occurrences of `needle` in `text`.
inline std::size_t Occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace vantro::testing
