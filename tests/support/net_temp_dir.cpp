/*
 * Creates a private temporary directory with mkdtemp, writes files into it and reads permission
 * bits. Failures are reported as non-fatal gtest failures, so the test keeps running.
 */
#include "support/net_temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace vantro::testing {

ScopedTempDir::ScopedTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantro-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // The error_code overload is used so that the destructor does not throw.
  std::filesystem::remove_all(path_, ignored);
}

std::string ScopedTempDir::WriteFile(const std::string& name, const std::string& content) const {
  const std::string file = (std::filesystem::path(path_) / name).string();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  // Checking the flush catches both a file that failed to open and a failed write.
  if (!out.flush()) ADD_FAILURE() << "cannot write " << file;
  return file;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits.
  return st.st_mode & 07777;
}

}  // namespace vantro::testing
