#include "staticsite/static_root.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <fmt/format.h>

namespace vantro::staticsite {
namespace {

// Kernels before 5.6 answer ENOSYS once; after that the walk is used straight away.
std::atomic<bool> g_no_openat2{false};

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

Error pathError(std::string_view op, std::string_view name, int err) {
  const auto kind = err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic;
  return Error(fmt::format("{} {}: {}", op, name, std::strerror(err)), kind,
               std::error_code(err, std::generic_category()));
}

Error escapeError(std::string_view op, std::string_view name) {
  return Error(fmt::format("{} {}: path escapes from parent", op, name), ErrorKind::Invalid,
               std::error_code(EXDEV, std::generic_category()));
}

void splitInto(std::string_view path, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

struct FdStack {
  std::vector<int> fds;
  ~FdStack() {
    for (int fd : fds) ::close(fd);
  }
};

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<StaticRoot>> StaticRoot::Open(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(pathError("open", directory, errno));
  return std::shared_ptr<StaticRoot>(new StaticRoot(fd));
}

StaticRoot::~StaticRoot() {
  (void)Close();
}

Status StaticRoot::Close() {
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(pathError("close", ".", errno));
  return Ok();
}

Result<int> StaticRoot::openBeneath(std::string_view name, int flags) const {
  // Names come from visitors: a backslash or NUL is refused outright rather than looked up, so
  // it can never read as "missing" and fall back to another file.
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::unexpected(Error(fmt::format("open {}: invalid name", name), ErrorKind::Invalid,
                                 std::error_code(EINVAL, std::generic_category())));
  }
  if (name.starts_with('/')) return std::unexpected(escapeError("open", name));
  if (fd_ < 0) return std::unexpected(pathError("open", name, EBADF));
  if (force_walk_ || g_no_openat2.load(std::memory_order_relaxed)) return walkBeneath(name, flags);
  const std::string path(name);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, fd_, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ENOSYS) {
      g_no_openat2.store(true, std::memory_order_relaxed);
      return walkBeneath(name, flags);
    }
    if (err == EXDEV) return std::unexpected(escapeError("open", name));
    return std::unexpected(pathError("open", name, err));
  }
}

// The same rules as openat2's RESOLVE_BENEATH, one component at a time: every component is
// opened with O_NOFOLLOW, links are expanded by hand, and ".." never rises above the root.
Result<int> StaticRoot::walkBeneath(std::string_view name, int flags) const {
  std::deque<std::string> pending;
  splitInto(name, pending, false);
  FdStack dirs;  // the directories below the root that the walk stands in
  auto current = [&] { return dirs.fds.empty() ? fd_ : dirs.fds.back(); };
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (dirs.fds.empty()) return std::unexpected(escapeError("open", name));
      ::close(dirs.fds.back());
      dirs.fds.pop_back();
      continue;
    }
    const int fd = ::openat(current(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(pathError("open", name, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(pathError("open", name, err));
    }
    if (S_ISLNK(st.st_mode)) {
      ::close(fd);
      if (++links > kMaxLinks) return std::unexpected(pathError("open", name, ELOOP));
      std::string target(PATH_MAX, '\0');
      const auto n = ::readlinkat(current(), part.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(pathError("open", name, errno));
      target.resize(static_cast<std::size_t>(n));
      if (target.empty()) return std::unexpected(pathError("open", name, ENOENT));
      if (target.starts_with('/')) return std::unexpected(escapeError("open", name));
      splitInto(target, pending, true);
      continue;
    }
    if (pending.empty()) {
      if ((flags & O_PATH) != 0) return fd;
      // Reopened for reading by name: should it have been swapped for a link meanwhile,
      // O_NOFOLLOW refuses it.
      const int opened = ::openat(current(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      const int err = errno;
      ::close(fd);
      if (opened < 0) return std::unexpected(pathError("open", name, err));
      return opened;
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      return std::unexpected(pathError("open", name, ENOTDIR));
    }
    dirs.fds.push_back(fd);
  }
  const int fd = ::openat(current(), ".", flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(pathError("open", name, errno));
  return fd;
}

Result<struct stat> StaticRoot::Stat(std::string_view name) const {
  auto fd = openBeneath(name, O_PATH);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  const int rc = ::fstat(*fd, &st);
  const int err = errno;
  ::close(*fd);
  if (rc != 0) return std::unexpected(pathError("stat", name, err));
  return st;
}

Result<std::shared_ptr<OpenFile>> StaticRoot::OpenRead(std::string_view name) const {
  // Only a regular file is opened for reading: opening a device or FIFO can itself have effects.
  auto path = openBeneath(name, O_PATH);
  if (!path) return std::unexpected(std::move(path.error()));
  auto held = std::make_shared<OpenFile>(*path);
  struct stat st {};
  if (::fstat(held->fd(), &st) != 0) return std::unexpected(pathError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return held;  // the caller sees its type and refuses it
  auto fd = openBeneath(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto file = std::make_shared<OpenFile>(*fd);
  struct stat again {};
  if (::fstat(file->fd(), &again) != 0) return std::unexpected(pathError("stat", name, errno));
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    // Replaced between the two lookups: refuse rather than read something unchecked.
    return std::unexpected(pathError("open", name, ESTALE));
  }
  return file;
}

}  // namespace vantro::staticsite
