/*
 * Hands out the build's version, commit and build date, which are stamped into the binary at build
 * time, either field by field or as one Info record. It can also format that record as a single
 * line for display.
 */
#include "version/build_info.hpp"

#include <fmt/format.h>

// Written by cmake/build_info.cmake into the build tree.
namespace vantro::version::stamped {
extern const char* const kVersion;
extern const char* const kCommitHash;
extern const char* const kBuildDate;
}  // namespace vantro::version::stamped

namespace vantro::version {

Info Get() {
  return Info{Version(), CommitHash(), BuildDate()};
}

// The "v" is added here because Version carries none, so a version of "2.9.15" prints as "Vantro
// v2.9.15 (commit: …, built: …)".
std::string String(const Info& info) {
  return fmt::format("Vantro v{} (commit: {}, built: {})", info.Version, info.CommitHash,
                     info.BuildDate);
}

std::string Version() {
  return stamped::kVersion;
}
std::string CommitHash() {
  return stamped::kCommitHash;
}
std::string BuildDate() {
  return stamped::kBuildDate;
}

}  // namespace vantro::version
