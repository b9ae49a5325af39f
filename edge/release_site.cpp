/*
 * Turns a request target into a path under the release directory, or into nothing. The file name
 * is the text between the prefix and the first '?', and the version is whatever follows a leading
 * "v=". Both must pass their checks before they are joined under the directory.
 */
#include "edge/release_site.hpp"

#include "base/release_version.hpp"

namespace vantro::edge {
namespace {

constexpr std::string_view kPrefix = "/releases/";

bool IsPlainName(std::string_view name) {
  // A leading dot rules out "." and "..", and "/" is not an allowed character, so the name stays a
  // single path segment.
  if (name.empty() || name.front() == '.' || name.size() > 255) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ReleaseFilePath(const std::string& releases_dir,
                                           std::string_view target) {
  if (releases_dir.empty() || !target.starts_with(kPrefix)) return std::nullopt;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  const std::string_view file = target.substr(kPrefix.size(), q - kPrefix.size());
  std::string_view query = target.substr(q + 1);
  // Exactly one parameter, v; anything else is not a request this site answers.
  if (!query.starts_with("v=")) return std::nullopt;
  const std::string_view version = query.substr(2);
  if (!base::IsReleaseVersion(version) || !IsPlainName(file)) return std::nullopt;
  return releases_dir + "/" + std::string(version) + "/" + std::string(file);
}

}  // namespace vantro::edge
