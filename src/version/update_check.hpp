// Asks the service site for the latest release and compares it with this build's version.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vantro::version {

struct UpdateCheck {
  std::string CurrentVersion;    // this build's version
  std::string LatestVersion;     // as the site reported it, possibly with a leading "v"
  bool UpdateAvailable = false;  // the current version is lower than the latest
  std::string DownloadURL;       // the site's download page
};

// One GET of <base_url>/version (trailing slashes of the base dropped) with a 5 s time-out, no
// retries. Transport and JSON errors come back unchanged; a status other than 200 fails with
// "version check failed: status <code>".
Result<UpdateCheck> CheckForUpdate(std::string_view base_url);

// As above, comparing against `current_version` instead of the build's own.
Result<UpdateCheck> CheckForUpdate(std::string_view base_url, std::string_view current_version);

// -1, 0 or 1 as a is lower than, equal to or higher than b. One leading "v" is dropped; the first
// three dot-separated parts are compared as numbers (their leading digits, so "15-beta" is 15;
// missing or non-numeric parts count as 0); later parts are ignored.
int compareVersions(std::string_view a, std::string_view b);

template <typename BasicJson>
void to_json(BasicJson& j, const UpdateCheck& check) {
  j = BasicJson::object();
  j["current_version"] = check.CurrentVersion;
  j["latest_version"] = check.LatestVersion;
  j["update_available"] = check.UpdateAvailable;
  j["download_url"] = check.DownloadURL;
}

}  // namespace vantro::version
