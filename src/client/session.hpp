// Where the session token lives and how it is found: VANTRO_TOKEN_FILE, then VANTRO_TOKEN, then
// the per-user session file (owner-only access).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::client {

// $APPDATA/vantro/session when APPDATA is non-empty, else <home>/.vantro/session; relative to
// the working directory when no home directory can be found.
std::string SessionFilePath();

// The token, trimmed of surrounding white space (possibly empty). A missing file is an error of
// kind NotExist.
Result<std::string> LoadSessionToken();

// Writes the token to the session file, creating its directory (0700) and the file (0600).
Status SaveSessionToken(std::string_view token);

// Removes the session file; a missing file is an error too. The environment is left alone.
Status ClearSessionToken();

// True when a non-empty token can be loaded.
bool IsLoggedIn();

}  // namespace vantro::client
