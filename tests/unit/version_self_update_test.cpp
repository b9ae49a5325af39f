// Signed self-update against the development edge's release site, with releases signed by
// scripts/sign-release and the test key pair under tests/keys (test material only).
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "base/encoding.hpp"
#include "base/platform.hpp"
#include "edge/edge_server.hpp"
#include "edge/release_site.hpp"
#include "support/net_env_guard.hpp"
#include "support/net_temp_dir.hpp"
#include "support/process.hpp"
#include "version/self_update.hpp"

namespace vantro::version {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The version Publish releases by default. kNewProgram prints a line naming this same version.
constexpr const char* kVersion = "2.9.16";
// The label is placed before the version in every signed message, as SignSums shows. It must match
// the label the ReleaseKey carries, or verification fails.
constexpr const char* kLabel = "vantro-TEST-only";  // 16 bytes
constexpr const char* kOldProgram = "#!/bin/sh\necho old program\n";
// A shell script, so running the installed file with "version" proves it was both replaced and
// left executable.
constexpr const char* kNewProgram =
    "#!/bin/sh\n"
    "if [ \"$1\" = version ]; then echo 'Vantro v2.9.16 (commit: 0badc0de, built: 2026-12-17)'; "
    "fi\n";

// The key files are read from the source tree through VANTRO_SOURCE_DIR, so they do not depend on
// where the tests run.
const std::string kKeyDir = std::string(VANTRO_SOURCE_DIR) + "/tests/keys/";
const std::string kTestPrivateKey = kKeyDir + "release_signing_TEST_ONLY.pem";

// Reads the file as raw bytes; a file that cannot be opened yields an empty string instead of an
// error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates the file before writing, and checks the flush so a failed write stops this helper with
// a test failure.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  ASSERT_TRUE(out.flush()) << path;
}

ReleaseKey TestKey() {
  std::string key = ReadAll(kKeyDir + "release_signing_TEST_ONLY.pub.b64");
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return ReleaseKey{key, kLabel};
}

void RunOk(const std::vector<std::string>& argv) {
  // Any nonzero exit fails the test, with the process's description attached.
  auto result = testing::RunProcess(argv);
  ASSERT_EQ(result.exit_code, 0) << result.Describe();
}

// Signs `sums` of `version` with a private key as the release signer does, straight with openssl.
void SignSums(const std::string& dir, const std::string& version, const std::string& key) {
  // The message is written one level above the version directory, so it never sits among the
  // release files. Its bytes are the label, the version, a newline, then the whole checksum list.
  // -rawin signs that input directly and writes the signature beside SHA256SUMS.
  const std::string message = dir + "/../message-" + version;
  WriteAll(message, std::string(kLabel) + version + "\n" + ReadAll(dir + "/SHA256SUMS"));
  RunOk({"openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", message, "-out",
         dir + "/SHA256SUMS.sig"});
}

// Removes capabilities that let root ignore file permissions, for the calling thread only.
bool DropFileOverridesOfThisThread() {
  // Version 3 of the capability interface with pid 0 refers to the calling thread. It uses two
  // 32-bit words per set, so capability cap sits at bit cap % 32 of data[cap / 32].
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // Only the effective bits are cleared, and only for these three capabilities; the write takes
  // effect through capset below.
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A temp directory holds a releases tree served by a started edge server and an install directory
// whose executable starts as kOldProgram with mode 0755.
class SelfUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Proxy variables are cleared so requests reach the loopback edge directly.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.Set(name, std::nullopt);
    }
    releases_ = dir_.path() + "/releases";
    install_ = dir_.path() + "/bin";
    fs::create_directories(releases_);
    fs::create_directories(install_);
    exe_ = install_ + "/vantro";
    WriteAll(exe_, kOldProgram);
    fs::permissions(exe_, fs::perms(0755));

    edge::EdgeOptions options;
    // The edge is started with one token grant and the releases directory to serve; a failed start
    // stops the test.
    options.Tokens.push_back(edge::TokenGrant{.Token = "self-update-test"});
    options.ReleasesDir = releases_;
    auto started = edge::EdgeServer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    edge_ = std::move(*started);
  }

  std::string VersionDir(const std::string& version = kVersion) const {
    return releases_ + "/" + version;
  }

  // A signed release: this platform's file, another platform's beside it, SHA256SUMS and its
  // signature made by the signing script.
  void Publish(const std::string& binary = kNewProgram) {
    const std::string dir = VersionDir();
    fs::create_directories(dir);
    WriteAll(dir + "/" + ReleaseFileName(), binary);
    WriteAll(dir + "/vantro-windows-amd64.exe", "another platform's build");
    // sign-release takes the version directory, the private key and the label, and writes
    // SHA256SUMS and its signature there.
    RunOk({std::string(VANTRO_SOURCE_DIR) + "/scripts/sign-release", dir, kTestPrivateKey, kLabel});
  }

  // Points the update at the running edge and the temp executable, and uses the test key in place
  // of the built-in one.
  SelfUpdateOptions Options() const {
    SelfUpdateOptions o;
    o.SiteOrigin = edge_->ServerURL();
    o.ExecutablePath = exe_;
    o.Key = TestKey();
    o.Client.Timeout = 10s;
    return o;
  }

  // Nothing of a failed update is left, and the executable is the one it was.
  void ExpectUntouched() const {
    EXPECT_EQ(ReadAll(exe_), kOldProgram);
    EXPECT_EQ(testing::ModeOf(exe_), 0755u);
    EXPECT_FALSE(fs::exists(exe_ + ".update"));
    EXPECT_FALSE(fs::exists(exe_ + ".old"));
  }

  testing::EnvGuard env_;
  testing::ScopedTempDir dir_;
  std::string releases_, install_, exe_;
  std::unique_ptr<edge::EdgeServer> edge_;
};

TEST_F(SelfUpdateTest, InstallsASignedReleaseThatThenRuns) {
  // Accepts the version with and without a leading v. Each round rewrites the old program and
  // republishes first, so both rounds start alike.
  for (const char* version : {"2.9.16", "v2.9.16"}) {
    SCOPED_TRACE(version);
    WriteAll(exe_, kOldProgram);
    Publish();
    auto done = SelfUpdate(version, Options());
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(ReadAll(exe_), kNewProgram);
    EXPECT_EQ(testing::ModeOf(exe_), 0755u);
    EXPECT_FALSE(fs::exists(exe_ + ".update"));
    EXPECT_FALSE(fs::exists(exe_ + ".old"));
    auto run = testing::RunProcess({exe_, "version"});
    EXPECT_EQ(run.exit_code, 0) << run.Describe();
    EXPECT_EQ(run.out, "Vantro v2.9.16 (commit: 0badc0de, built: 2026-12-17)\n");
  }
}

TEST_F(SelfUpdateTest, RefusesBadReleasesAndLeavesTheExecutableAsItWas) {
  struct Case {
    const char* name;
    std::string version = kVersion;
    std::function<void(SelfUpdateTest&)> prepare;  // after a good release is published
    std::string want;                              // the error, or its beginning with `prefix`
    bool prefix = false;
    bool site = true;  // false: the site is a closed port, so any request would fail otherwise
  };
  // Paths of the version directory's signature and checksum list, for the prepare steps to
  // rewrite.
  const auto sig = [](SelfUpdateTest& t) { return t.VersionDir() + "/SHA256SUMS.sig"; };
  const auto sums = [](SelfUpdateTest& t) { return t.VersionDir() + "/SHA256SUMS"; };
  const std::string invalid = "release signature is not valid";
  // The three version-syntax cases run against a closed port, so their errors must arise before
  // any request is made.
  const std::vector<Case> cases = {
      {"two parts", "2.9", nullptr, "invalid release version \"2.9\"", false, false},
      {"suffix", "2.9.16-beta", nullptr, "invalid release version \"2.9.16-beta\"", false, false},
      {"four parts", "v2.9.16.1", nullptr, "invalid release version \"v2.9.16.1\"", false, false},
      {"signature of 63 bytes", kVersion,
       [&](SelfUpdateTest& t) { WriteAll(sig(t), ReadAll(sig(t)).substr(0, 63)); }, invalid},
      {"signature of 65 bytes", kVersion,
       [&](SelfUpdateTest& t) { WriteAll(sig(t), ReadAll(sig(t)) + "x"); }, invalid},
      {"checksum list changed by one byte", kVersion,
       [&](SelfUpdateTest& t) {
         std::string list = ReadAll(sums(t));
         // Swaps the byte at offset 10 between '0' and another digit, so the signed text changes
         // whatever that byte was.
         list[10] = list[10] == '0' ? '1' : '0';
         WriteAll(sums(t), list);
       },
       invalid},
      {"checksum list over 65536 bytes, signed whole", kVersion,
       [&](SelfUpdateTest& t) {
         // Validly re-signed with the right key, yet refused with the same message once the list
         // passes 65536 bytes.
         WriteAll(sums(t), ReadAll(sums(t)) + std::string(70000, '#') + "\n");
         SignSums(t.VersionDir(), kVersion, kTestPrivateKey);
       },
       invalid},
      {"signed with another key", kVersion,
       [&](SelfUpdateTest& t) {
         const std::string other = t.dir_.path() + "/other.pem";
         // A fresh Ed25519 key gives a well-formed signature that the test key does not verify.
         RunOk({"openssl", "genpkey", "-algorithm", "ed25519", "-out", other});
         SignSums(t.VersionDir(), kVersion, other);
       },
       invalid},
      {"binary differs from its checksum", kVersion,
       [](SelfUpdateTest& t) {
         // One added newline changes the binary's digest, while the signed list still holds the
         // old digest.
         WriteAll(t.VersionDir() + "/" + ReleaseFileName(), std::string(kNewProgram) + "\n");
       },
       "downloaded binary does not match the signed checksum"},
      {"binary cut short", kVersion,
       [](SelfUpdateTest& t) { t.edge_->faults().CutReleaseBinariesAt = 7; },
       "download incomplete: Get \"", true},
      {"release not on the site", "2.9.17", nullptr, "download failed: HTTP 404"},
      {"binary missing from the site", kVersion,
       [](SelfUpdateTest& t) { fs::remove(t.VersionDir() + "/" + ReleaseFileName()); },
       "download failed: HTTP 404"},
      {"platform not in the checksum list", kVersion,
       [&](SelfUpdateTest& t) {
         // Re-signing after the removal gives a valid signature over a list without this
         // platform's name, so the failure comes from the lookup and not from the signature.
         fs::remove(t.VersionDir() + "/" + ReleaseFileName());
         RunOk({std::string(VANTRO_SOURCE_DIR) + "/scripts/sign-release", t.VersionDir(),
                kTestPrivateKey, kLabel});
       },
       ReleaseFileName() + " is not listed in the release checksums"},
  };
  // Guards the table's size so a lost case is noticed.
  ASSERT_EQ(cases.size(), 13u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh release tree with the cut fault switched off (-1), because
    // earlier cases alter both.
    fs::remove_all(releases_);
    fs::create_directories(releases_);
    edge_->faults().CutReleaseBinariesAt = -1;
    Publish();
    if (c.prepare) c.prepare(*this);
    auto options = Options();
    // Port 1 on loopback serves as the closed port the case description calls for.
    if (!c.site) options.SiteOrigin = "http://127.0.0.1:1";
    auto done = SelfUpdate(c.version, options);
    ASSERT_FALSE(done);
    if (c.prefix) {
      EXPECT_TRUE(done.error().message().starts_with(c.want)) << done.error().message();
    } else {
      EXPECT_EQ(done.error().message(), c.want);
    }
    // Whatever the failure, the executable and its neighbours must be as the fixture left them.
    ExpectUntouched();
  }
}

TEST_F(SelfUpdateTest, ASiteThatNeverAnswersTimesOut) {
  Publish();
  // Connections are taken by the kernel's backlog and never answered.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back. The socket
  // listens but never accepts, so connects complete in the backlog and no reply ever comes.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto options = Options();
  options.SiteOrigin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // A short client timeout keeps the wait brief.
  options.Client.Timeout = 300ms;
  auto done = SelfUpdate(kVersion, options);
  ::close(fd);
  ASSERT_FALSE(done);
  // The first request is for SHA256SUMS with the version as its query, so the error names that URL
  // and is of kind Timeout.
  EXPECT_TRUE(done.error().message().starts_with("download failed: Get \"" + options.SiteOrigin +
                                                 "/releases/SHA256SUMS?v=2.9.16\": "))
      << done.error().message();
  EXPECT_TRUE(done.error().Is(ErrorKind::Timeout));
  ExpectUntouched();
}

TEST_F(SelfUpdateTest, AReadOnlyDirectoryFailsCleanly) {
  Publish();
  // 0555 stops the temp file from being created in the install directory. The mode is restored
  // before the assertions so the temp directory can still be removed if one fails.
  fs::permissions(install_, fs::perms(0555));
  Result<void> done;
  bool dropped = true;
  // Root writes anywhere; the update runs on a thread without that power.
  std::thread([&] {
    // capset acts on the calling thread only, so the drop happens on a thread of its own and the
    // rest of the test process keeps its powers.
    if (::geteuid() == 0) dropped = DropFileOverridesOfThisThread();
    done = SelfUpdate(kVersion, Options());
  }).join();
  fs::permissions(install_, fs::perms(0755));
  ASSERT_TRUE(dropped);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "cannot create temp file: open " + exe_ + ".update: permission denied");
  ExpectUntouched();
}

TEST(RestartSelfTest, StartsThisProgramAgainWithItsArguments) {
  constexpr const char* kOut = "VANTRO_RESTART_TEST_OUT";
  // The test binary plays both roles. With the variable set, this process is the restarted copy:
  // it writes its arguments one per line and exits through _Exit, skipping destructors and the
  // rest of the run.
  if (const char* out = std::getenv(kOut)) {
    // The restarted copy: says what it was started with, and nothing else runs.
    auto args = base::CommandLineArguments();
    std::ofstream(out) << (args ? fmt::format("{}", fmt::join(*args, "\n")) : "no arguments");
    std::_Exit(0);
  }
  testing::ScopedTempDir dir;
  const std::string out = dir.path() + "/args";
  auto own = base::CommandLineArguments();
  ASSERT_TRUE(own);
  // The child calls RestartSelf. If that call ever returns, the child exits 3, which the parent's
  // check of exit status 0 catches.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv(kOut, out.c_str(), 1);
    // Run without a filter, the copy would start with every test before this one.
    ::setenv("GTEST_FILTER", "RestartSelfTest.*", 1);
    (void)RestartSelf();
    std::_Exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The copy must have received exactly the arguments this process was started with.
  EXPECT_EQ(ReadAll(out), fmt::format("{}", fmt::join(*own, "\n")));
}

TEST(ReleaseSumForTest, FindsTheDigestOfAFile) {
  const std::string a(64, 'a');
  // An upper-case digest is expected back in lower case.
  const std::string upper = "ABCDEF" + std::string(58, '0');
  struct Case {
    std::string sums;
    std::string want;  // "" : not listed
  };
  const std::vector<Case> cases = {
      {a + "  vantro-linux-amd64\n", a},
      {a + " *vantro-linux-amd64\n", a},                                      // binary-mode marker
      {upper + "  vantro-linux-amd64\r\n", "abcdef" + std::string(58, '0')},  // upper case, CRLF
      {a + "  vantro-linux-amd64 extra\n", ""},  // three fields never match
      {a + "  Vantro-Linux-Amd64\n", ""},        // names are case-sensitive
      {a + "  **vantro-linux-amd64\n", ""},      // one "*" only
      {"x  other\n" + a + "  vantro-linux-amd64\nb  vantro-linux-amd64\n", a},  // first wins
      {"", ""},
  };
  ASSERT_EQ(cases.size(), 8u);
  // A digest is found only for a line of two fields whose name matches exactly, optionally after
  // one "*". The first matching line wins, and "not listed" gets one fixed error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sums);
    auto got = releaseSumFor(c.sums, "vantro-linux-amd64");
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "vantro-linux-amd64 is not listed in the release checksums");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ReleaseKeyTest, BuiltInKeyIsAnEd25519KeyAndABadKeyIsRefused) {
  const ReleaseKey built_in = BuiltInReleaseKey();
  auto raw = base::Base64Decode(built_in.PublicKey);
  ASSERT_TRUE(raw);
  // 32 decoded bytes is the size of an Ed25519 public key; the label length matches kLabel's 16
  // bytes.
  EXPECT_EQ(raw->size(), 32u);
  EXPECT_EQ(built_in.Label.size(), 16u);
  // The project's key is not the test key: test signatures never pass a real build.
  EXPECT_NE(built_in.PublicKey, TestKey().PublicKey);
  EXPECT_EQ(ReleaseFileName(), "vantro-linux-amd64");

  // Sixty-four zero bytes have a signature's length, so only the key decides whether verification
  // even starts.
  const std::string sig(64, '\0');
  for (const std::string& key :
       std::vector<std::string>{"", "not base64!", "AAAA", std::string(43, 'A') + "="}) {
    auto got = verifyReleaseSums(ReleaseKey{key, kLabel}, kVersion, "sums", sig);
    ASSERT_FALSE(got);
    // 43 'A's plus '=' make 44 characters that decode to 32 bytes, accepted as a key, so the
    // failure moves to the signature. Shorter or non-base64 keys are refused as keys.
    if (key.size() == 44) {
      EXPECT_EQ(got.error().message(), "release signature is not valid");  // 32 bytes: a key
    } else {
      EXPECT_EQ(got.error().message(), "invalid built-in release key") << key;
    }
  }
}

TEST(ReleaseSiteTest, MapsOnlyPlainNamesAndVersionsToFiles) {
  struct Case {
    const char* target;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/releases/SHA256SUMS?v=2.9.16", "/r/2.9.16/SHA256SUMS"},
      {"/releases/vantro-linux-amd64?v=10.0.1", "/r/10.0.1/vantro-linux-amd64"},
      {"/releases/SHA256SUMS", std::nullopt},
      {"/releases/SHA256SUMS?v=v2.9.16", std::nullopt},
      {"/releases/SHA256SUMS?v=2.9", std::nullopt},
      {"/releases/SHA256SUMS?v=../../etc", std::nullopt},
      {"/releases/..?v=2.9.16", std::nullopt},
      {"/releases/.hidden?v=2.9.16", std::nullopt},
      {"/releases/a/b?v=2.9.16", std::nullopt},
      {"/releases/%2e%2e%2fpasswd?v=2.9.16", std::nullopt},
      {"/releases/?v=2.9.16", std::nullopt},
      {"/release/SHA256SUMS?v=2.9.16", std::nullopt},
  };
  ASSERT_EQ(cases.size(), 12u);
  for (const auto& c : cases) {
    // Only a plain file name under /releases/ with a v query of three numeric parts maps to
    // root/version/name. Dots, slashes, encoded separators, a leading v or a missing query give no
    // path.
    EXPECT_EQ(edge::ReleaseFilePath("/r", c.target), c.want) << c.target;
  }
  // An empty root maps nothing, even for a well-formed target.
  EXPECT_EQ(edge::ReleaseFilePath("", "/releases/SHA256SUMS?v=2.9.16"), std::nullopt);
}

}  // namespace
}  // namespace vantro::version
