// The environment end-to-end tests run the vantro executable in: a session token, no update
// check, no colour, a home of the test's own and no proxies or outside settings.
#pragma once

#include <string>

#include "support/process.hpp"

namespace vantro::testing {

inline ProcessOptions ClientProcessOptions(const std::string& home, const std::string& token) {
  ProcessOptions o;
  o.env = {{"VANTRO_TOKEN", token},
           {"VANTRO_NO_UPDATE", "1"},
           {"NO_COLOR", "1"},
           {"APPDATA", home},
           {"HOME", home}};
  o.unset_env = {"VANTRO_TOKEN_FILE", "VANTRO_SERVER_URL", "VANTRO_SITE_ORIGIN", "VANTRO_POOL_SIZE",
                 "HTTPS_PROXY",       "HTTP_PROXY",        "https_proxy",        "http_proxy"};
  return o;
}

}  // namespace vantro::testing
