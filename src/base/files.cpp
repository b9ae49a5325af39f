/*
 * Wraps POSIX file calls with retries on EINTR, cleanup on failure and Go-worded errors from
 * OSError. ReplaceFileAtomic writes a sibling ".tmp" file, syncs it, renames it over the target
 * and then syncs the directory. WriteOwnerOnly truncates in place after making sure the mode is
 * 0600.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace vantro::base {
namespace {

// Applies only when open creates the file, and the process umask still reduces it.
constexpr mode_t kFileMode = 0600;

}  // namespace

Error OSError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  // Lowers a leading capital only when a lowercase letter follows it. "No such file or directory"
  // becomes "no such file or directory", while "I/O error" stays as it is.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error(fmt::format("{} {}: {}", op, path, text),
               err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(OSError("open", path, errno));
  std::string content;
  char chunk[4096];
  for (;;) {
    // Reads in 4 KiB chunks until read returns 0, retrying any interrupted read.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(OSError("read", path, err));
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Go's os.MkdirAll: an existing directory is fine, anything else in the way is an error.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // A path that already exists ends the walk, and a non-directory there gives ENOTDIR's text.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(OSError("mkdir", path, ENOTDIR));
  }
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // Parents are made first. The walk stops at an empty parent or at a root that is its own parent,
  // such as "/".
  if (!parent.empty() && parent != std::filesystem::path(path)) {
    auto made = MkdirAll(parent.string(), mode);
    if (!made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have created the directory in the meantime. Also, "a/b/" has the parent
    // "a/b", which the recursion has already made. Either way, an existing directory counts as
    // success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(OSError("mkdir", path, err));
  }
  return Ok();
}

Status ReplaceFileAtomic(const std::string& path, std::string_view data) {
  const std::string temp = path + ".tmp";
  // O_TRUNC empties any temporary file of the same name that is still there.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(OSError("open", temp, errno));
  // Handles failures while the descriptor is still open: it closes the descriptor and removes the
  // temporary file.
  const auto fail = [&](std::string_view op, int err) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(OSError(op, temp, err));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushes the data before the rename makes it visible under the target name.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(OSError("close", temp, err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(OSError("rename", temp, err));
  }
  // The rename itself must reach the disk too, or a crash could bring the old name back.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = std::filesystem::path(".");
  // Best effort: when the directory cannot be opened or synced, the result is still Ok.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status WriteOwnerOnly(const std::string& path, std::string_view data) {
  // Created 0600 from the start, so the token is never readable by others, not even briefly.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(OSError("open", path, errno));
  // A file left by an older version or another tool may be wider; narrow it before writing.
  struct stat st;
  // Only a mode with group or other bits set is changed, and a failing fstat skips the check.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, kFileMode) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(OSError("chmod", path, err));
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(OSError("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close is reported as an error even after all the data was written.
  if (::close(fd) != 0) return std::unexpected(OSError("close", path, errno));
  return Ok();
}

}  // namespace vantro::base
