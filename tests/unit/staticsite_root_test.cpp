// The confined directory handle, through openat2 and through the component walk used where the
// kernel has no openat2: links are followed only beneath the root, escapes and odd names fail
// with errors that never read as "does not exist", and special files are never opened for
// reading.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "staticsite/static_root.hpp"
#include "support/net_temp_dir.hpp"

namespace vantro::staticsite {
namespace {

namespace fs = std::filesystem;

class StaticRootTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    site_ = top_.path() + "/site";
    fs::create_directories(site_ + "/sub/deeper");
    top_.WriteFile("outside.txt", "OUTSIDE");
    top_.WriteFile("site/in.txt", "inside");
    top_.WriteFile("site/sub/deeper/leaf.txt", "leaf");
    fs::create_symlink("in.txt", site_ + "/link-in");
    fs::create_symlink("deeper/leaf.txt", site_ + "/sub/link-down");
    fs::create_symlink("../in.txt", site_ + "/sub/link-up-inside");
    fs::create_symlink("../outside.txt", site_ + "/link-out");
    fs::create_symlink(top_.path() + "/outside.txt", site_ + "/link-abs");
    fs::create_symlink("sub/../../outside.txt", site_ + "/link-sneaky");
    fs::create_symlink("loop-b", site_ + "/loop-a");
    fs::create_symlink("loop-a", site_ + "/loop-b");
    fs::create_symlink("/proc/self/root/etc/passwd", site_ + "/link-magic");
    ASSERT_EQ(::mkfifo((site_ + "/fifo").c_str(), 0600), 0);
    auto root = StaticRoot::Open(site_);
    ASSERT_TRUE(root) << root.error().message();
    root_ = *root;
    if (GetParam()) root_->ForceWalkForTest();
  }

  vantro::testing::ScopedTempDir top_;
  std::string site_;
  std::shared_ptr<StaticRoot> root_;
};

TEST_P(StaticRootTest, FollowsLinksThatStayBeneath) {
  for (auto name : {"in.txt", "link-in", "sub/link-down", "sub/link-up-inside", "sub/../in.txt",
                    "./sub//deeper/leaf.txt", "."}) {
    auto st = root_->Stat(name);
    EXPECT_TRUE(st) << name << ": " << st.error().message();
  }
  auto file = root_->OpenRead("sub/link-up-inside");
  ASSERT_TRUE(file);
  char buf[16] = {};
  EXPECT_EQ(::read((*file)->fd(), buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf), "inside");
}

TEST_P(StaticRootTest, RefusesEscapesAndOddNamesWithoutNotExist) {
  using namespace std::string_view_literals;
  for (auto name :
       {"link-out"sv, "link-abs"sv, "link-sneaky"sv, "../outside.txt"sv, "sub/../../outside.txt"sv,
        "/etc/passwd"sv, "link-magic"sv, "a\\b"sv, "in.txt\0x"sv, "loop-a"sv}) {
    auto st = root_->Stat(name);
    ASSERT_FALSE(st) << name;
    EXPECT_FALSE(st.error().Is(ErrorKind::NotExist)) << name << ": " << st.error().message();
    EXPECT_FALSE(root_->OpenRead(name)) << name;
  }
  auto missing = root_->Stat("sub/nothing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));
  EXPECT_FALSE(root_->Stat("in.txt/x").error().Is(ErrorKind::NotExist));  // not a directory
}

TEST_P(StaticRootTest, SpecialFilesAreSeenButNeverOpenedForReading) {
  // A FIFO without a writer would block a reading open forever.
  auto file = root_->OpenRead("fifo");
  ASSERT_TRUE(file) << file.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat((*file)->fd(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  char byte;
  EXPECT_EQ(::read((*file)->fd(), &byte, 1), -1);  // an O_PATH handle reads nothing
}

INSTANTIATE_TEST_SUITE_P(Lookups, StaticRootTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace vantro::staticsite
