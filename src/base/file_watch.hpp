// Notice of changes to one file, as editors make them: written in place, or replaced by a new
// file renamed over it. Bursts of changes (an editor's write, then its rename) are reported once,
// after the file has been quiet for a moment.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace vantro::base {

class FileWatch {
 public:
  // Watches the file's folder for it. `on_change` runs on the watch's own thread, `quiet` after
  // the last change of a burst.
  static Result<std::unique_ptr<FileWatch>> Start(const std::string& path,
                                                  std::chrono::nanoseconds quiet,
                                                  std::function<void()> on_change);
  // Stops the thread; `on_change` is not called once this returns.
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

 private:
  FileWatch(int inotify_fd, int stop_fd, std::string name, std::chrono::nanoseconds quiet,
            std::function<void()> on_change);
  void loop();

  const int inotify_fd_;
  const int stop_fd_;  // an eventfd
  const std::string name_;
  const std::chrono::nanoseconds quiet_;
  const std::function<void()> on_change_;
  std::thread thread_;
};

}  // namespace vantro::base
