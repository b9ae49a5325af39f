/*
 * Replaces the running executable with a signed release fetched from the service site. SelfUpdate
 * first downloads the checksum list and its detached signature, each with a size cap. It verifies
 * the signature against the release key and picks the digest listed for this platform's file. Only
 * then does it stream the release through ReleaseWriter, which creates "<exe>.update" on the first
 * byte of a 200 reply and hashes the same bytes it writes. After the transfer the file is synced
 * and its digest compared, and Install renames it over the executable; failures on the way discard
 * the temporary file.
 */
#include "version/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/go_text.hpp"
#include "base/platform.hpp"
#include "base/release_version.hpp"
#include "config/endpoints.hpp"
#include "net/http_fetch.hpp"

namespace vantro::version {
namespace {

// These two files are fetched before the release itself, from the same /releases/ path and with
// the same version query.
constexpr std::string_view kSumsName = "SHA256SUMS";
constexpr std::string_view kSignatureName = "SHA256SUMS.sig";

// These are the six ASCII blanks, so a checksum line split here tolerates tabs and the trailing
// "\r" of CRLF text.
bool IsFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Splits on runs of blanks and drops empty fields, so "ab12  *vantro-linux-amd64\r" gives {"ab12",
// "*vantro-linux-amd64"}. Leading, trailing and repeated blanks add nothing.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsFieldSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsFieldSpace(line[i])) ++i;
    // On the last pass of a line that ends in blanks, i equals start and no empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string DownloadURL(const std::string& origin, std::string_view file,
                        std::string_view version) {
  return fmt::format("{}/releases/{}?v={}", origin, file, version);
}

// These deleters let unique_ptr free the OpenSSL objects on every early return of
// verifyReleaseSums.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The release file as it arrives: written to the temporary file and hashed in one pass. The
// file is created only once the reply turned out to be a 200.
class ReleaseWriter {
 public:
  // An empty hint makes Open look up the running program's own path instead.
  explicit ReleaseWriter(std::string exe_path_hint) : exe_hint_(std::move(exe_path_hint)) {}
  // The destructor only releases the descriptor and the hash context; removing the file is left to
  // Discard.
  ~ReleaseWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (digest_) EVP_MD_CTX_free(digest_);
  }
  ReleaseWriter(const ReleaseWriter&) = delete;
  ReleaseWriter& operator=(const ReleaseWriter&) = delete;

  // Steps before the first byte can be kept: find the executable, create the temporary file.
  Status Open() {
    // The sink calls Open for every piece and SelfUpdate calls it once more, but only the first
    // call does any work. Because opened_ is set before any step, a repeated call returns Ok even
    // if the first one failed; the sink stops the transfer at that first error.
    if (opened_) return Ok();
    opened_ = true;
    if (exe_hint_.empty()) {
      auto exe = base::ExecutablePath();
      if (!exe) return Wrap("cannot find executable path", std::move(exe).error());
      exe_ = std::move(*exe);
    } else {
      exe_ = exe_hint_;
    }
    // Keeping the temporary file in the executable's own directory puts both on one file system,
    // which the final rename needs.
    temp_ = exe_ + ".update";
    // O_TRUNC reuses a leftover ".update" from an earlier run, and mode 0600 keeps the file
    // private and non-executable until Install.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      return Wrap("cannot create temp file", base::OSError("open", temp_, errno));
    }
    // This is recorded before the hash setup so that Discard still unlinks the file if EVP
    // initialisation fails below.
    created_ = true;
    // An earlier file of that name keeps its own mode through O_TRUNC.
    (void)::fchmod(fd_, 0600);
    digest_ = EVP_MD_CTX_new();
    if (digest_ == nullptr || EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) != 1) {
      return Wrap("download incomplete", Error("cannot start SHA-256"));
    }
    return Ok();
  }

  // Requires a successful Open. The piece is hashed before it is written, so the digest covers
  // exactly what was handed in. The loop resumes after short writes and retries on EINTR until the
  // whole piece is on disk.
  Status Write(std::string_view piece) {
    if (EVP_DigestUpdate(digest_, piece.data(), piece.size()) != 1) {
      return Wrap("download incomplete", Error("SHA-256 failed"));
    }
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Wrap("download incomplete", base::OSError("write", temp_, errno));
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  // Flushes and closes the file. A close or flush that fails means the bytes on disk may not be
  // the bytes that were hashed, so it fails the download.
  Status Finish() {
    // fd_ is cleared first so Discard and the destructor do not close the descriptor again. The
    // fsync errno is saved before close can overwrite it, and a sync failure is reported ahead of
    // a close failure.
    const int fd = fd_;
    fd_ = -1;
    const bool synced = ::fsync(fd) == 0;
    const int sync_err = errno;
    const bool closed = ::close(fd) == 0;
    if (!synced) return Wrap("download incomplete", base::OSError("sync", temp_, sync_err));
    if (!closed) return Wrap("download incomplete", base::OSError("close", temp_, errno));
    return Ok();
  }

  // Finalising consumes the context, so this is called once, after Finish. If OpenSSL fails it
  // returns "", which cannot match a listed digest because releaseSumFor never returns an empty
  // field.
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(digest_, md, &len) != 1) return "";
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
  }

  // Removes the temporary file, if this writer made one.
  void Discard() {
    // A descriptor still open after a failed Open or Write is closed before the file is unlinked.
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (created_) (void)::unlink(temp_.c_str());
    // Clearing created_ makes a second Discard a no-op.
    created_ = false;
  }

  bool opened() const { return opened_; }
  const std::string& exe() const { return exe_; }
  const std::string& temp() const { return temp_; }

 private:
  std::string exe_hint_;
  std::string exe_, temp_;
  bool opened_ = false;
  bool created_ = false;
  int fd_ = -1;
  EVP_MD_CTX* digest_ = nullptr;
};

// Puts the verified file in place of the executable. rename() replaces the target in one step,
// so there is no moment without an executable; the hard link keeps the previous program under
// ".old" until the new one is in.
Status Install(ReleaseWriter& writer) {
  const std::string& exe = writer.exe();
  const std::string old = exe + ".old";
  // The file becomes 0755 only here, after its digest has matched, so it never sits under the
  // executable's name without execute permission.
  if (::chmod(writer.temp().c_str(), 0755) != 0) {
    const int err = errno;
    writer.Discard();
    return Wrap("cannot make update executable", base::OSError("chmod", writer.temp(), err));
  }
  (void)::unlink(old.c_str());
  // The stale ".old" was unlinked just above because link fails on an existing name. If the link
  // fails, the temporary file is discarded and the executable is left untouched.
  if (::link(exe.c_str(), old.c_str()) != 0) {
    const int err = errno;
    writer.Discard();
    return Wrap("cannot replace executable", base::OSError("link", exe, err));
  }
  // When rename fails, the executable still holds the previous program, so only the ".old" link is
  // removed.
  if (::rename(writer.temp().c_str(), exe.c_str()) != 0) {
    const int err = errno;
    (void)::unlink(old.c_str());
    return Wrap("cannot install update", base::OSError("rename", writer.temp(), err));
  }
  // A running program keeps its own copy open, so the old file can go at once.
  (void)::unlink(old.c_str());
  return Ok();
}

}  // namespace

// "linux/amd64" is split at its slash into "vantro-linux-amd64".
std::string ReleaseFileName() {
  const std::string platform = base::PlatformName();  // "linux/amd64"
  const auto slash = platform.find('/');
  return fmt::format("vantro-{}-{}", platform.substr(0, slash), platform.substr(slash + 1));
}

Status verifyReleaseSums(const ReleaseKey& key, std::string_view version, std::string_view sums,
                         std::string_view signature) {
  // The key must decode to exactly 32 bytes, the size of a raw Ed25519 public key. Anything else
  // counts as a bad built-in key rather than a bad release.
  auto raw = base::Base64Decode(key.PublicKey);
  if (!raw || raw->size() != 32) return Fail("invalid built-in release key");
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
  if (!pkey) return Fail("invalid built-in release key");

  // The signed message is Label, the version, a newline, then the list byte for byte. With version
  // "2.9.15" that is Label + "2.9.15\n" + sums, so a list signed for one release does not verify
  // as another.
  std::string message;
  message.reserve(key.Label.size() + version.size() + 1 + sums.size());
  message.append(key.Label).append(version).append("\n").append(sums);

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  // Ed25519 signatures are 64 bytes, so a signature of any other length, including one cut at
  // kMaxSignatureBytes, fails before OpenSSL is called. Ed25519 takes no digest, hence the null
  // arguments and the one-shot EVP_DigestVerify.
  const bool valid =
      signature.size() == 64 && ctx &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  if (!valid) return Fail("release signature is not valid");
  return Ok();
}

// Lines without exactly two fields are skipped, and the first line whose name matches wins. The
// "*" binary-mode marker is dropped and A–Z are lowered, so "AB12 *vantro-linux-amd64" gives
// "ab12" for that name.
Result<std::string> releaseSumFor(std::string_view sums, std::string_view name) {
  while (!sums.empty()) {
    const auto nl = sums.find('\n');
    const std::string_view line = sums.substr(0, nl);
    // When the last line has no newline, find returns npos, the whole rest is taken as the line,
    // and sums becomes empty to end the loop.
    sums = nl == std::string_view::npos ? std::string_view() : sums.substr(nl + 1);
    const auto fields = Fields(line);
    if (fields.size() != 2) continue;
    std::string_view file = fields[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file == name) {
      std::string digest(fields[0]);
      for (char& c : digest) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return digest;
    }
  }
  return Failf("{} is not listed in the release checksums", name);
}

// With CutBodyAtMax, a longer body is truncated rather than rejected; a truncated list or
// signature then fails verifyReleaseSums.
Result<std::string> downloadSmall(const UpdateClient& client, const std::string& url,
                                  std::size_t limit) {
  net::HTTPRequest request;
  request.URL = url;
  request.Timeout = client.Timeout;
  request.MaxBodyBytes = limit;
  request.CutBodyAtMax = true;
  auto response = net::PerformHTTP(request);
  if (!response) return Wrap("download failed", std::move(response).error());
  if (response->Status != 200) return Failf("download failed: HTTP {}", response->Status);
  return std::move(response->Body);
}

Status SelfUpdate(std::string_view version) {
  return SelfUpdate(version, SelfUpdateOptions{});
}

Status SelfUpdate(std::string_view version, const SelfUpdateOptions& options) {
  // The text is kept as typed so the error message quotes what the user gave, "v" included.
  const std::string given(version);
  if (version.starts_with('v')) version.remove_prefix(1);
  if (!base::IsReleaseVersion(version)) {
    return Fail(fmt::format("invalid release version {}", base::Quote(given)));
  }
  const std::string file = ReleaseFileName();
  const std::string origin = options.SiteOrigin.empty() ? config::SiteOrigin() : options.SiteOrigin;

  // Both small files are fetched and checked before any release byte is requested, so an unsigned
  // or altered list never creates the temporary file.
  auto sums = downloadSmall(options.Client, DownloadURL(origin, kSumsName, version), kMaxSumsBytes);
  if (!sums) return std::unexpected(std::move(sums).error());
  auto signature = downloadSmall(options.Client, DownloadURL(origin, kSignatureName, version),
                                 kMaxSignatureBytes);
  if (!signature) return std::unexpected(std::move(signature).error());
  if (auto ok = verifyReleaseSums(options.Key, version, *sums, *signature); !ok) return ok;
  auto expected = releaseSumFor(*sums, file);
  if (!expected) return std::unexpected(std::move(expected).error());

  ReleaseWriter writer(options.ExecutablePath);
  std::optional<Error> local_error;
  long refused_status = 0;
  net::HTTPRequest request;
  request.URL = DownloadURL(origin, file, version);
  request.Timeout = options.Client.Timeout;
  // The sink receives the status with each chunk, and returning false stops the transfer. A
  // non-200 reply is refused at its first chunk, so no file is created for an error page; on a 200
  // the writer is opened lazily on the first chunk.
  request.BodySink = [&](long status, std::string_view piece) {
    if (status != 200) {
      refused_status = status;  // its body is of no use
      return false;
    }
    Status step = writer.Open();
    if (step) step = writer.Write(piece);
    if (!step) local_error = std::move(step).error();
    return !local_error;
  };
  auto response = net::PerformHTTP(request);
  // This is checked before the response, so the writer's own error is the one reported when the
  // sink ended the transfer.
  if (local_error) {
    writer.Discard();
    return std::unexpected(std::move(*local_error));
  }
  if (refused_status != 0) return Failf("download failed: HTTP {}", refused_status);
  if (!response) {
    // Once the file was opened, a transport failure means a partial file, hence "download
    // incomplete" rather than "download failed".
    const bool started = writer.opened();
    writer.Discard();
    return Wrap(started ? "download incomplete" : "download failed", std::move(response).error());
  }
  if (response->Status != 200) return Failf("download failed: HTTP {}", response->Status);
  // An empty body never reached the sink.
  if (auto opened = writer.Open(); !opened) {
    writer.Discard();
    return opened;
  }
  if (auto done = writer.Finish(); !done) {
    writer.Discard();
    return done;
  }
  // This is the last gate before Install: the bytes written must hash to the digest that the
  // signed list gives for this platform's file.
  if (writer.HexDigest() != *expected) {
    writer.Discard();
    return Fail("downloaded binary does not match the signed checksum");
  }
  return Install(writer);
}

// The path is looked up again, so after a SelfUpdate the exec starts the newly installed program.
Status RestartSelf() {
  auto exe = base::ExecutablePath();
  if (!exe) return std::unexpected(std::move(exe).error());
  auto args = base::CommandLineArguments();
  if (!args) return std::unexpected(std::move(args).error());
  return base::ExecProgram(*exe, *args);
}

}  // namespace vantro::version
