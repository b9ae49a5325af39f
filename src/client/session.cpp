/*
 * Finds the per-user session file and loads, saves and removes the login token kept in it. Loading
 * looks in three places in order: a file named by VANTRO_TOKEN_FILE, then the VANTRO_TOKEN
 * variable, then the session file. Saving and clearing only ever touch the session file, which
 * sits under APPDATA when that is set and otherwise under .vantro in the home directory.
 */
#include "client/session.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/env.hpp"
#include "base/files.hpp"

namespace vantro::client {
namespace {

constexpr mode_t kDirMode = 0700;

// HOME wins when it is set. Otherwise the home directory comes from the password database, and an
// empty string is returned when neither gives one.
std::string HomeDir() {
  std::string home = base::GetEnv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

// With an empty base the result is relative, e.g. ".vantro/session", and so resolves against the
// working directory. With "/home/u/" it gives "/home/u/.vantro/session".
std::string JoinPath(const std::string& base, std::string_view dir, std::string_view file) {
  std::filesystem::path p =
      base.empty() ? std::filesystem::path(dir) : base / std::filesystem::path(dir);
  return (p / file).lexically_normal().string();
}

}  // namespace

std::string SessionFilePath() {
  const std::string appdata = base::GetEnv("APPDATA");
  if (!appdata.empty()) return JoinPath(appdata, "vantro", "session");
  return JoinPath(HomeDir(), ".vantro", "session");
}

Result<std::string> LoadSessionToken() {
  // A named token file wins even when it cannot be read: its error is returned without trying the
  // other sources. Trimming drops a trailing newline.
  const std::string token_file = base::TrimSpace(base::GetEnv("VANTRO_TOKEN_FILE"));
  if (!token_file.empty()) {
    auto content = base::ReadFile(token_file);
    if (!content) return content;
    return base::TrimSpace(*content);
  }
  std::string token = base::TrimSpace(base::GetEnv("VANTRO_TOKEN"));
  if (!token.empty()) return token;
  auto content = base::ReadFile(SessionFilePath());
  if (!content) return content;
  return base::TrimSpace(*content);
}

Status SaveSessionToken(std::string_view token) {
  const std::string path = SessionFilePath();
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    // The directory is created owner-only (0700), together with any missing parents.
    auto made = base::MkdirAll(dir, kDirMode);
    if (!made) return made;
  }
  return base::WriteOwnerOnly(path, token);
}

Status ClearSessionToken() {
  const std::string path = SessionFilePath();
  // A session file that does not exist is reported as an error too, not taken as already cleared.
  if (::unlink(path.c_str()) != 0) return std::unexpected(base::OSError("remove", path, errno));
  return Ok();
}

// Any load error, and a token that is empty after trimming, both count as logged out.
bool IsLoggedIn() {
  auto token = LoadSessionToken();
  return token.has_value() && !token->empty();
}

}  // namespace vantro::client
