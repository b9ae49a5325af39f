// Captures the process logger's lines for the life of the object, then gives standard error its
// lines back.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"

namespace vantro::testing {

class LogCapture {
 public:
  LogCapture() {
    base::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSinkForTest({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vantro::testing
