// Service endpoints: compiled-in defaults, overridable from the environment for self-hosting and
// end-to-end tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::config {

struct Endpoints {
  std::string SiteOrigin;    // service site: default server URL, version check, releases
  std::string AppOrigin;     // dashboard and account API
  std::string PublicDomain;  // DNS suffix of public tunnel host names
  std::string SupportEmail;  // named in error-report messages
};

// Returns the value of an environment variable, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The values compiled into this build.
Endpoints DefaultEndpoints();

// Checks an origin given by the user: https, or plain http on a loopback host (127.0.0.0/8, ::1,
// localhost), with no user info, path, query or fragment. Returns "scheme://host[:port]".
Result<std::string> ParseServiceOrigin(std::string_view text);

// The defaults with VANTRO_SITE_ORIGIN, VANTRO_APP_ORIGIN and VANTRO_PUBLIC_DOMAIN applied.
// Empty values count as unset.
Result<Endpoints> ResolveEndpoints(const EnvLookup& lookup);

// Resolves the endpoints from the process environment and installs them. Called once at start-up;
// an invalid override is an error that stops the program.
Status LoadEndpoints();

// Installs explicit values (tests, embedders).
void SetEndpoints(Endpoints endpoints);

// The installed values. Before LoadEndpoints they are resolved on first use, and an invalid
// override falls back to the compiled default (main has already refused to start in that case).
std::string SiteOrigin();
std::string AppOrigin();
std::string PublicDomain();
std::string SupportEmail();

}  // namespace vantro::config
