// The form of a release version on the release site: three dot-separated runs of decimal digits
// and nothing else ("2.9.16"; not "v2.9.16", "2.9" or "2.9.16-beta").
#pragma once

#include <string_view>

namespace vantro::base {

bool IsReleaseVersion(std::string_view version);

}  // namespace vantro::base
