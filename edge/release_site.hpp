// The release site of the edge: /releases/<file>?v=<version> answered from <dir>/<version>/<file>,
// so that self-updates can run against a self-hosted site.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantro::edge {

// The file a release request names, or nothing when the target is not one: the version must be
// three dot-separated decimal numbers and the file one plain name (letters, digits, ".", "_",
// "-", not starting with "."), so no request reaches outside the release directory.
std::optional<std::string> ReleaseFilePath(const std::string& releases_dir,
                                           std::string_view target);

}  // namespace vantro::edge
