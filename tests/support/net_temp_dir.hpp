// A fresh directory under the system temp dir, removed with everything in it when it goes.
#pragma once

#include <sys/types.h>

#include <string>

namespace vantro::testing {

// The permission bits of the file at `path`, failing the test when it cannot be read.
mode_t ModeOf(const std::string& path);

class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to path()/name and returns the file's path.
  std::string WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace vantro::testing
