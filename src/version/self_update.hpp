// Signed self-update: replaces the running executable with a release from the service site,
// but only when the release's checksum list carries a valid Ed25519 signature under the built-in
// release key and the downloaded file has the digest the list gives for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::version {

// The release-signing public key (standard Base64 of 32 bytes) and the 16-byte label that
// starts every signed message.
struct ReleaseKey {
  std::string PublicKey;
  std::string Label;
};

// The key and label this program was built with.
ReleaseKey BuiltInReleaseKey();

inline constexpr std::size_t kMaxSumsBytes = 65536;
inline constexpr std::size_t kMaxSignatureBytes = 1024;

// How the release files are fetched; one client serves all three downloads.
struct UpdateClient {
  std::chrono::milliseconds Timeout{std::chrono::seconds(120)};  // per request
};

struct SelfUpdateOptions {
  std::string SiteOrigin;      // empty: the configured site
  std::string ExecutablePath;  // empty: the running program's
  ReleaseKey Key = BuiltInReleaseKey();
  UpdateClient Client;
};

// "vantro-<os>-<arch>" for this build ("vantro-linux-amd64").
std::string ReleaseFileName();

// Installs release `version` (one leading "v" allowed) over the executable. The executable is
// never missing: the verified file is renamed over it in one step.
Status SelfUpdate(std::string_view version);
Status SelfUpdate(std::string_view version, const SelfUpdateOptions& options);

// Replaces this process with the executable at its own path, with the same arguments and the
// same standard streams. Returns only when that fails.
Status RestartSelf();

// Checks the signature of the checksum list of `version` (without "v").
Status verifyReleaseSums(const ReleaseKey& key, std::string_view version, std::string_view sums,
                         std::string_view signature);

// The digest the checksum list gives for `name`, in lower case.
Result<std::string> releaseSumFor(std::string_view sums, std::string_view name);

// GET of a small file; a body longer than `limit` is cut to `limit` bytes.
Result<std::string> downloadSmall(const UpdateClient& client, const std::string& url,
                                  std::size_t limit);

}  // namespace vantro::version
