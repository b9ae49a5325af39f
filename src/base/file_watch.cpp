/*
 * Watches one file through inotify on its folder and reports changes on its own thread after a
 * quiet period. Start opens an inotify descriptor and an eventfd, builds the watch and starts
 * loop(), which polls both. Each event naming the file pushes the deadline back, and on_change
 * runs once the deadline passes. The destructor signals the eventfd and joins the thread before it
 * closes the descriptors.
 */
#include "base/file_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace vantro::base {

Result<std::unique_ptr<FileWatch>> FileWatch::Start(const std::string& path,
                                                    std::chrono::nanoseconds quiet,
                                                    std::function<void()> on_change) {
  // "/etc/app.conf" splits into folder "/etc/" and name "app.conf". A path without a slash watches
  // "." for the whole path.
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  const int inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd < 0) {
    return Fail("watch " + path + ": " + std::strerror(errno));
  }
  // The folder, not the file: an editor that saves by renaming a new file over the old one
  // leaves a watch on the old file's inode looking at nothing.
  if (inotify_add_watch(inotify_fd, folder.c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_CREATE) < 0) {
    const int err = errno;
    ::close(inotify_fd);
    return Fail("watch " + path + ": " + std::strerror(err));
  }
  const int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    const int err = errno;
    ::close(inotify_fd);
    return Fail("watch " + path + ": " + std::strerror(err));
  }
  std::unique_ptr<FileWatch> watch(
      new FileWatch(inotify_fd, stop_fd, name, quiet, std::move(on_change)));
  // The thread gets a raw pointer, which stays valid because the destructor joins the thread
  // before the object goes away.
  watch->thread_ = std::thread([raw = watch.get()] { raw->loop(); });
  return watch;
}

FileWatch::FileWatch(int inotify_fd, int stop_fd, std::string name, std::chrono::nanoseconds quiet,
                     std::function<void()> on_change)
    : inotify_fd_(inotify_fd),
      stop_fd_(stop_fd),
      name_(std::move(name)),
      quiet_(quiet),
      on_change_(std::move(on_change)) {}

FileWatch::~FileWatch() {
  const std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(inotify_fd_);
  ::close(stop_fd_);
}

void FileWatch::loop() {
  using Clock = std::chrono::steady_clock;
  bool pending = false;     // a burst is under way
  Clock::time_point due{};  // when it is reported
  alignas(inotify_event) std::array<char, 4096> events;
  for (;;) {
    int timeout_ms = -1;
    if (pending) {
      // Rounds up to whole milliseconds so poll does not wake before the deadline; a deadline
      // already passed gives 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
      timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    std::array<pollfd, 2> fds{pollfd{inotify_fd_, POLLIN, 0}, pollfd{stop_fd_, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) return;
    // The stop signal is checked first, so a burst still waiting for its deadline is dropped.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      for (;;) {
        // The descriptor is non-blocking, so reading until 0 or -1 drains the queued events.
        const ssize_t n = ::read(inotify_fd_, events.data(), events.size());
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
          // The name field is padded with NULs up to len, so strnlen gives its real length.
          const std::string_view name(event->name, ::strnlen(event->name, event->len));
          if (name == name_) {
            pending = true;
            // Each matching event restarts the quiet period. With quiet at 200ms, events at 0 and
            // 50ms are reported once, at about 250ms.
            due = Clock::now() + quiet_;
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
    if (pending && Clock::now() >= due) {
      pending = false;
      on_change_();
    }
  }
}

}  // namespace vantro::base
