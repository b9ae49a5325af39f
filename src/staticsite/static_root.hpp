// A directory handle that keeps every lookup beneath one directory: names are slash-separated and
// relative to it, symbolic links are followed only while they stay beneath it, and a name that
// would leave it (or holds a backslash or a NUL byte) fails with an Invalid error, never with
// "does not exist".
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantro::staticsite {

// An open file descriptor, closed when the last owner lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class StaticRoot {
 public:
  // Opens `directory` (an absolute path) as the root.
  static Result<std::shared_ptr<StaticRoot>> Open(const std::string& directory);
  ~StaticRoot();
  StaticRoot(const StaticRoot&) = delete;
  StaticRoot& operator=(const StaticRoot&) = delete;

  // The file information of `name` ("." is the root itself), links followed. NotExist only when
  // a component is missing.
  Result<struct stat> Stat(std::string_view name) const;
  // Opens `name` for reading. Special files are opened without blocking (a FIFO with no writer
  // must not hang the request), so callers check the type through fstat.
  Result<std::shared_ptr<OpenFile>> OpenRead(std::string_view name) const;
  // Releases the directory. Safe to repeat.
  Status Close();

  // Walks component by component with O_NOFOLLOW even where openat2 exists, so that the
  // fallback is tested on kernels that never need it.
  void ForceWalkForTest() { force_walk_ = true; }

 private:
  explicit StaticRoot(int fd) : fd_(fd) {}
  Result<int> openBeneath(std::string_view name, int flags) const;
  Result<int> walkBeneath(std::string_view name, int flags) const;

  int fd_;
  bool force_walk_ = false;
};

}  // namespace vantro::staticsite
