/*
 * Checks the release-version form by consuming digit runs and dots.
 */
#include "base/release_version.hpp"

namespace vantro::base {

bool IsReleaseVersion(std::string_view v) {
  int parts = 0;
  for (;;) {
    std::size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
    if (digits == 0) return false;
    ++parts;
    v.remove_prefix(digits);
    // "2.9.16" ends after its third run; "2.9." fails because no digits follow the last dot.
    if (v.empty()) return parts == 3;
    if (v.front() != '.' || parts == 3) return false;
    v.remove_prefix(1);
  }
}

}  // namespace vantro::base
