// The session token store: file location, the order of token sources, owner-only files.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/session.hpp"
#include "support/net_env_guard.hpp"
#include "support/net_temp_dir.hpp"

namespace vantro::client {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::ModeOf;
using testing::ScopedTempDir;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Restores the process umask.
class UmaskGuard {
 public:
  // umask returns the previous mask, which is kept so the destructor can put it back.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

class SessionTest : public ::testing::Test {
 protected:
  // Each test gets its own HOME under a temporary directory, with APPDATA and both token variables
  // unset, so only what a case sets can affect the lookup.
  void SetUp() override {
    home_ = tmp_.path() + "/home";
    fs::create_directories(home_);
    env_.Set("HOME", home_);
    env_.Set("APPDATA", std::nullopt);
    env_.Set("VANTRO_TOKEN", std::nullopt);
    env_.Set("VANTRO_TOKEN_FILE", std::nullopt);
  }

  // The location used when APPDATA is unset or empty.
  std::string HomeSessionPath() const { return home_ + "/.vantro/session"; }

  void WriteSessionFile(const std::string& content) {
    fs::create_directories(home_ + "/.vantro");
    std::ofstream(HomeSessionPath(), std::ios::binary) << content;
  }

  ScopedTempDir tmp_;
  EnvGuard env_;
  std::string home_;
};

TEST_F(SessionTest, FilePathFollowsAppDataThenHome) {
  struct Case {
    const char* name;
    std::optional<std::string> appdata;
    std::optional<std::string> home;
    std::string want;
  };
  // With HOME unset the path comes from the account's passwd entry. If that entry has no directory
  // either, the expected path is relative.
  std::string account_home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    account_home = pw->pw_dir;
  }
  const std::vector<Case> cases = {
      {"APPDATA wins", "/data/app", "/home/u", "/data/app/vantro/session"},
      {"APPDATA trailing slash", "/data/app/", "/home/u", "/data/app/vantro/session"},
      {"empty APPDATA means home", "", "/home/u", "/home/u/.vantro/session"},
      {"unset APPDATA means home", std::nullopt, "/home/u", "/home/u/.vantro/session"},
      {"no HOME: the account's home", std::nullopt, std::nullopt,
       account_home.empty() ? ".vantro/session"
                            : (fs::path(account_home) / ".vantro/session").lexically_normal()},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("APPDATA", c.appdata);
    env_.Set("HOME", c.home);
    EXPECT_EQ(SessionFilePath(), c.want);
  }
}

TEST_F(SessionTest, LoadPrecedence) {
  // Blanks around the token let the cases check that the token file's content is trimmed.
  const std::string token_file = tmp_.WriteFile("token.txt", "  from-token-file \n");
  const std::string empty_file = tmp_.WriteFile("empty.txt", "");
  const std::string missing = tmp_.path() + "/missing.txt";
  struct Case {
    const char* name;
    std::optional<std::string> token_file_var;
    std::optional<std::string> token_var;
    std::optional<std::string> session_file;
    std::string want;  // the token, or the error text when want_error
    bool want_error = false;
  };
  // With no source at all, the error reports the missing session file under HOME.
  const std::string no_session = "open " + home_ + "/.vantro/session: no such file or directory";
  const std::vector<Case> cases = {
      {"session file, trailing newline trimmed", {}, {}, "sess-tok\n", "sess-tok"},
      {"session file, surrounding blanks", {}, {}, " \t sess-tok \r\n", "sess-tok"},
      {"no source at all", {}, {}, {}, no_session, true},
      {"VANTRO_TOKEN beats the session file", {}, " env-tok\t", "sess-tok", "env-tok"},
      {"blank VANTRO_TOKEN falls back to the file", {}, "  \t ", "sess-tok", "sess-tok"},
      {"empty VANTRO_TOKEN falls back to the file", {}, "", "sess-tok", "sess-tok"},
      {"token file beats everything", token_file, "env-tok", "sess-tok", "from-token-file"},
      {"token file path is trimmed", "  " + token_file + "\n", {}, {}, "from-token-file"},
      {"missing token file fails despite other sources", missing, "env-tok", "sess-tok",
       "open " + missing + ": no such file or directory", true},
      {"blank token file variable is ignored", "   ", "env-tok", {}, "env-tok"},
      {"empty token file gives an empty token", empty_file, "env-tok", "sess-tok", ""},
      {"empty session file gives an empty token", {}, {}, "", ""},
      {"token file that is a directory",
       tmp_.path(),
       {},
       {},
       "read " + tmp_.path() + ": is a directory",
       true},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.Set("VANTRO_TOKEN_FILE", c.token_file_var);
    env_.Set("VANTRO_TOKEN", c.token_var);
    // Each case starts without a session directory; only cases that give session_file content
    // write one.
    fs::remove_all(home_ + "/.vantro");
    if (c.session_file) WriteSessionFile(*c.session_file);

    auto got = LoadSessionToken();
    // An error always means not logged in. An empty token loads without error but also counts as
    // not logged in.
    if (c.want_error) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_FALSE(IsLoggedIn());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(IsLoggedIn(), !c.want.empty());
    }
  }
}

TEST_F(SessionTest, MissingSessionFileIsNotExist) {
  auto got = LoadSessionToken();
  ASSERT_FALSE(got.has_value());
  // The missing-file error has the NotExist kind, so callers can tell "no session yet" from other
  // failures.
  EXPECT_TRUE(got.error().Is(ErrorKind::NotExist));
}

TEST_F(SessionTest, SaveCreatesOwnerOnlyDirectoryAndFile) {
  // With umask 0, modes of 0700 and 0600 can only come from the store setting them itself.
  UmaskGuard open_umask(0);  // the modes must come from the store, not from the umask
  env_.Set("APPDATA", "");
  // The longer first token checks that a shorter save replaces the whole content rather than
  // overwriting only its start.
  ASSERT_TRUE(SaveSessionToken("first-token-is-longer").has_value());
  ASSERT_TRUE(SaveSessionToken("second").has_value());

  EXPECT_EQ(ModeOf(home_ + "/.vantro"), 0700u);
  EXPECT_EQ(ModeOf(HomeSessionPath()), 0600u);
  EXPECT_EQ(Slurp(HomeSessionPath()), "second");  // the last one, no line break
  EXPECT_EQ(LoadSessionToken().value_or("<error>"), "second");
  EXPECT_TRUE(IsLoggedIn());
}

TEST_F(SessionTest, SaveCreatesMissingParentsUnderAppData) {
  const std::string appdata = tmp_.path() + "/roaming/deeper";
  env_.Set("APPDATA", appdata);
  ASSERT_TRUE(SaveSessionToken("tok").has_value());
  EXPECT_EQ(Slurp(appdata + "/vantro/session"), "tok");
  // Only checks that group and others have no permission bits on the directory.
  EXPECT_EQ(ModeOf(appdata + "/vantro") & 077, 0u);
  EXPECT_FALSE(fs::exists(HomeSessionPath()));
}

TEST_F(SessionTest, SaveNarrowsAWiderExistingFile) {
  WriteSessionFile("old");
  // The file is widened to 0644 first; saving must narrow it to 0600, not keep the existing mode.
  ASSERT_EQ(::chmod(HomeSessionPath().c_str(), 0644), 0);
  ASSERT_TRUE(SaveSessionToken("new").has_value());
  EXPECT_EQ(ModeOf(HomeSessionPath()), 0600u);
  EXPECT_EQ(Slurp(HomeSessionPath()), "new");
}

TEST_F(SessionTest, SaveFailsWhenAFileBlocksTheDirectory) {
  const std::string blocker = tmp_.WriteFile("blocker", "x");
  // With APPDATA pointing at a regular file, creating the directory under it fails with "not a
  // directory".
  env_.Set("APPDATA", blocker);
  auto saved = SaveSessionToken("tok");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "mkdir " + blocker + ": not a directory");
}

TEST_F(SessionTest, ClearRemovesTheFileAndLeavesTheEnvironment) {
  ASSERT_TRUE(SaveSessionToken("tok").has_value());
  ASSERT_TRUE(ClearSessionToken().has_value());
  EXPECT_FALSE(fs::exists(HomeSessionPath()));
  EXPECT_FALSE(IsLoggedIn());

  // A second clear fails with NotExist, since the file is already gone.
  auto again = ClearSessionToken();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "remove " + HomeSessionPath() + ": no such file or directory");
  EXPECT_TRUE(again.error().Is(ErrorKind::NotExist));

  // Clearing touches only the file, so VANTRO_TOKEN still supplies a token.
  env_.Set("VANTRO_TOKEN", "env-tok");
  EXPECT_EQ(LoadSessionToken().value_or("<error>"), "env-tok");
}

}  // namespace
}  // namespace vantro::client
